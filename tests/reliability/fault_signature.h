// What a fault-injection step that went wrong looked like: a crash, a hang
// or a leak, the stack where it happened and the stack of the allocation
// that had failed before it, each frame named by its function.
//
// The child of a step only gathers raw addresses (report), without
// allocating, from a signal handler if need be; the parent names them
// (signature), reading the symbol tables of the files themselves, since
// FFmpeg's static functions are missing from the dynamic ones that dladdr
// sees.
#ifndef MELVOR_TESTS_FAULT_SIGNATURE_H
#define MELVOR_TESTS_FAULT_SIGNATURE_H

#include <cstdint>
#include <string>
#include <vector>

#include "fault_alloc.h"

namespace fault {

enum class defect_kind { crash, hang, leak };

// Sent through a pipe in one write, so plain data of a bounded size.
struct report {
  defect_kind kind;
  int signal;                 // crash
  uintptr_t pc;               // crash, hang: the interrupted instruction
  uintptr_t stack_word;       // the word at the stack pointer then
  int stack_depth;            // crash, hang: the backtrace from the handler;
  uintptr_t stack[kChainDepth];  // leak: the first lost block's allocation
  int failed_depth;           // the failed allocation, from the allocator's
  uintptr_t failed[kChainDepth];  // caller outward
  long lost_blocks;           // leak
};

struct frame {
  std::string object;    // the file's name, without its folder
  std::string function;  // demangled; empty when no symbol covers it
  uintptr_t offset = 0;  // from the object's load address
  bool code = false;     // in an object's code; not after a call through a stale pointer
  bool ffmpeg = false;   // in one of FFmpeg's libraries
  bool system = false;   // in the C library, the loader, a runtime, the test's allocator

  // The function as its source names it, without the suffix of a copy
  // the compiler made (".isra.0", ".part.0", ".cold", ".localalias").
  std::string name() const;
  std::string text() const;
};

// Names an address of this process; a return address is looked up one
// byte back, inside its call instruction.
frame name_address(uintptr_t address, bool return_address);

struct signature {
  defect_kind kind = defect_kind::crash;
  int signal = 0;
  long lost_blocks = 0;
  // Crash, hang: from the interrupted code outward; leak: the stack that
  // allocated the first block lost.
  std::vector<frame> stack;
  std::vector<frame> failed;  // from the allocator's caller outward

  // Where it happened: for a crash or a hang, the innermost code outside
  // the system's libraries (a fault in memcpy is its caller's, a call
  // through a stale pointer its caller's); for a leak, the FFmpeg function
  // the library called, which lost the blocks. Null when there is none.
  const frame *site() const;
  // Whether it happened in this FFmpeg function (frame::name): for a crash
  // or a hang, inside a call of it, which is on the stack among FFmpeg's
  // frames from the site outward (a use of freed memory faults here or
  // there, a loop is caught anywhere in its body); for a leak, the site's.
  bool happens_in(const std::string &function) const;
  // The FFmpeg functions (frame::name) the failed allocation came
  // through, innermost first, up to the first frame outside FFmpeg.
  std::vector<std::string> chain() const;
  std::string text() const;
};

signature name_report(const report &r);

// Names return addresses (a backtrace's, fault::chain_of's).
std::vector<frame> name_return_addresses(void *const *addresses, int count);
// The FFmpeg functions (frame::name) a stack runs through from its
// innermost frame, up to the first frame outside FFmpeg.
std::vector<std::string> ffmpeg_chain(const std::vector<frame> &stack);

const char *kind_name(defect_kind kind);

}  // namespace fault

#endif
