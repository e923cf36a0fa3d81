/*
 * Turns the raw addresses of a fault report into named frames and a readable defect signature. The
 * process's loaded objects are listed once with dl_iterate_phdr; name_address finds the object
 * whose segment holds an address and reads that file's function symbols from its ELF sections on
 * first need. It then picks the symbol that covers the offset. name_report builds a signature from
 * a report: the failed allocation's frames, and either the leaked block's allocation frames or the
 * crash stack trimmed to the interrupted instruction. site, happens_in and text then decide where
 * the defect lies, passing over system and allocator frames.
 */
#include "fault_signature.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

namespace fault {

namespace {

// One function symbol; section_end is the end address of its section and serves as the symbol's
// extent when size is 0.
struct symbol {
  uintptr_t value;
  uintptr_t size;  // 0 for some: those of assembly, _init
  uintptr_t section_end;
  std::string name;
};

// The function symbols of one ELF file, sorted by address: .symtab, which
// has the static functions, else .dynsym.
std::vector<symbol> read_symbols(const std::string &path) {
  std::vector<symbol> symbols;
  // The whole file is mapped read-only; the descriptor is closed at once, since the mapping stays
  // valid without it.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return symbols;
  struct stat st;
  void *map = MAP_FAILED;
  if (fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) >= sizeof(Elf64_Ehdr)) {
    map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  }
  close(fd);
  if (map == MAP_FAILED) return symbols;
  const size_t size = static_cast<size_t>(st.st_size);
  const auto *base = static_cast<const unsigned char *>(map);
  const auto *header = static_cast<const Elf64_Ehdr *>(map);
  // Only 64-bit ELF files whose section header table lies inside the file are read; anything else
  // yields no symbols.
  const bool valid = memcmp(header->e_ident, ELFMAG, SELFMAG) == 0 &&
                     header->e_ident[EI_CLASS] == ELFCLASS64 && header->e_shoff != 0 &&
                     header->e_shentsize == sizeof(Elf64_Shdr) &&
                     header->e_shoff + header->e_shnum * sizeof(Elf64_Shdr) <= size;
  if (valid) {
    const auto *sections = reinterpret_cast<const Elf64_Shdr *>(base + header->e_shoff);
    // .symtab is tried first; the inner loop stops once symbols were found and the break below
    // skips .dynsym, so .dynsym is read only when .symtab gave no functions.
    for (const Elf32_Word wanted : {SHT_SYMTAB, SHT_DYNSYM}) {
      for (unsigned i = 0; i < header->e_shnum && symbols.empty(); ++i) {
        const Elf64_Shdr &table = sections[i];
        if (table.sh_type != wanted || table.sh_link >= header->e_shnum ||
            table.sh_offset + table.sh_size > size) {
          continue;
        }
        const Elf64_Shdr &strings = sections[table.sh_link];
        if (strings.sh_offset + strings.sh_size > size) continue;
        const auto *entries = reinterpret_cast<const Elf64_Sym *>(base + table.sh_offset);
        const char *names = reinterpret_cast<const char *>(base + strings.sh_offset);
        for (size_t k = 0; k < table.sh_size / sizeof(Elf64_Sym); ++k) {
          const Elf64_Sym &e = entries[k];
          const int type = ELF64_ST_TYPE(e.st_info);
          // Keeps function and ifunc symbols that are defined in a real section, have a nonzero
          // value and a name inside the string table.
          if ((type != STT_FUNC && type != STT_GNU_IFUNC) || e.st_value == 0 ||
              e.st_name >= strings.sh_size || e.st_shndx == SHN_UNDEF ||
              e.st_shndx >= header->e_shnum) {
            continue;
          }
          const Elf64_Shdr &home = sections[e.st_shndx];
          symbols.push_back(
              {e.st_value, e.st_size, home.sh_addr + home.sh_size, names + e.st_name});
        }
      }
      if (!symbols.empty()) break;
    }
  }
  munmap(map, size);
  // Aliases share an address: the shortest name is kept (FFmpeg's local
  // aliases of its exported functions end in ".localalias").
  std::sort(symbols.begin(), symbols.end(), [](const symbol &a, const symbol &b) {
    if (a.value != b.value) return a.value < b.value;
    return a.name.size() < b.name.size();
  });
  symbols.erase(std::unique(symbols.begin(), symbols.end(),
                            [](const symbol &a, const symbol &b) { return a.value == b.value; }),
                symbols.end());
  return symbols;
}

struct object_file {
  std::string path;
  uintptr_t load = 0;  // what the file's addresses are offset by
  struct segment {
    uintptr_t low, high;
    bool code;
  };
  std::vector<segment> segments;
  bool symbols_read = false;
  std::vector<symbol> symbols;
};

std::string program_path() {
  char path[4096];
  // readlink writes no terminator, so only the returned length is used; on failure the link's own
  // path is read later instead.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : "/proc/self/exe";
}

int collect_object(struct dl_phdr_info *info, size_t, void *data) {
  auto *objects = static_cast<std::vector<object_file> *>(data);
  object_file o;
  // The main program reports an empty name, so its file is found through /proc/self/exe.
  o.path = info->dlpi_name && info->dlpi_name[0] ? info->dlpi_name : program_path();
  o.load = info->dlpi_addr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const uintptr_t low = info->dlpi_addr + ph.p_vaddr;
    // Every loaded segment is kept, code or not, so an address in data is still placed in its
    // object, with code false.
    o.segments.push_back({low, low + ph.p_memsz, (ph.p_flags & PF_X) != 0});
  }
  objects->push_back(std::move(o));
  return 0;
}

// The process's objects, listed once: the child of a step has the parent's.
std::vector<object_file> &objects() {
  // Built on the first call only; objects loaded after it are not listed.
  static std::vector<object_file> list = [] {
    std::vector<object_file> found;
    dl_iterate_phdr(collect_object, &found);
    return found;
  }();
  return list;
}

std::string base_name(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool starts_with(const std::string &text, const char *prefix) {
  return text.compare(0, strlen(prefix), prefix) == 0;
}

std::string demangle(const std::string &name) {
  int status = 0;
  char *plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || plain == nullptr) return name;
  std::string result = plain;
  std::free(plain);
  return result;
}

const char *signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "a signal";
  }
}

// With first_exact, the first address is an exact instruction address; all the others are return
// addresses.
std::vector<frame> name_all(const uintptr_t *addresses, int count, bool first_exact) {
  std::vector<frame> frames;
  for (int i = 0; i < count; ++i) {
    frames.push_back(name_address(addresses[i], !(first_exact && i == 0)));
  }
  return frames;
}

bool is_allocator(const std::string &function) {
  static const char *const names[] = {"malloc",         "calloc",   "realloc",       "free",
                                      "posix_memalign", "memalign", "aligned_alloc"};
  for (const char *name : names) {
    if (function == name) return true;
  }
  return starts_with(function, "operator new") || starts_with(function, "operator delete");
}

bool same_place(const frame &a, const frame &b) {
  return a.object == b.object && a.offset == b.offset;
}

// The first frame outside FFmpeg after its frames: what called into it.
// 0 when there is none.
size_t caller_of_ffmpeg(const std::vector<frame> &stack) {
  // Returns an index of at least 1 when it finds a caller, so 0 is free to mean none. Example:
  // [our_alloc, av_b, av_a, player] gives 3; [av_b, av_a] gives 0.
  size_t i = 0;
  while (i < stack.size() && !stack[i].ffmpeg) ++i;
  while (i < stack.size() && stack[i].ffmpeg) ++i;
  return i < stack.size() ? i : 0;
}

// Up to the test framework's frames.
void append_stack(std::string &text, const std::vector<frame> &frames) {
  for (const frame &f : frames) {
    // Stops at the first frame whose function contains "testing::" and marks the cut.
    if (f.function.find("testing::") != std::string::npos) {
      text += "\n      ...";
      return;
    }
    text += "\n      " + f.text();
  }
}

}  // namespace

// Cuts at the first dot, so "foo.localalias" and "foo.part.0" both name "foo".
std::string frame::name() const { return function.substr(0, function.find('.')); }

std::string frame::text() const {
  char offset_text[32];
  std::snprintf(offset_text, sizeof offset_text, "+0x%lx", static_cast<unsigned long>(offset));
  return (function.empty() ? std::string("?") : function) + " (" + object + offset_text + ")";
}

frame name_address(uintptr_t address, bool return_address) {
  frame f;
  // A return address points past its call; one byte back lies inside the call instruction, and so
  // inside the calling function even when the call is its last instruction.
  const uintptr_t at = return_address && address > 0 ? address - 1 : address;
  for (object_file &o : objects()) {
    const object_file::segment *inside = nullptr;
    for (const auto &segment : o.segments) {
      // When segments overlap, the last one listed wins.
      if (at >= segment.low && at < segment.high) inside = &segment;
    }
    if (inside == nullptr) continue;
    f.code = inside->code;
    f.object = base_name(o.path);
    // The offset is in the file's own address space, where symbol values are compared.
    f.offset = at - o.load;
    f.ffmpeg = starts_with(f.object, "libav") || starts_with(f.object, "libsw");
    f.system = !f.ffmpeg && (starts_with(o.path, "/lib") || starts_with(o.path, "/usr/lib") ||
                             starts_with(f.object, "linux-vdso"));
    if (!o.symbols_read) {
      o.symbols = read_symbols(o.path);
      o.symbols_read = true;
    }
    // The candidate is the last symbol at or below the offset. Example: symbols at 0x100 (size
    // 0x40) and 0x200, offset 0x150: the candidate is 0x100, which ends at 0x140, so the frame
    // gets no name.
    auto next = std::upper_bound(o.symbols.begin(), o.symbols.end(), f.offset,
                                 [](uintptr_t v, const symbol &s) { return v < s.value; });
    if (next != o.symbols.begin()) {
      const symbol &s = *(next - 1);
      // A symbol without a size covers the rest of its section (a PLT
      // stub after _init is not _init's).
      if (f.offset < (s.size != 0 ? s.value + s.size : s.section_end)) {
        f.function = demangle(s.name);
      }
    }
    // The test's allocator (fault_alloc.cpp) stands in for the C library's.
    if (&o == &objects().front()) {  // the program: listed first
      f.system = f.system || is_allocator(f.function);
    }
    return f;
  }
  // An address in no listed object keeps an empty function and uses its hex value as the object.
  char text[32];
  std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(address));
  f.object = text;
  return f;
}

const frame *signature::site() const {
  // For a crash or hang, the site is the first code frame that is neither system nor the program's
  // allocator.
  if (kind != defect_kind::leak) {
    for (const frame &f : stack) {
      if (f.code && !f.system) return &f;
    }
    return nullptr;
  }
  // The lost blocks and the failed allocation came from one call into
  // FFmpeg: the one made from the same place.
  const size_t a = caller_of_ffmpeg(stack), b = caller_of_ffmpeg(failed);
  if (a == 0 || b == 0 || !same_place(stack[a], failed[b])) return nullptr;
  // The frame just before the caller is the outermost FFmpeg frame, the function that was called
  // into.
  return &stack[a - 1];
}

bool signature::happens_in(const std::string &function) const {
  if (kind == defect_kind::leak) {
    const frame *where = site();
    return where != nullptr && where->ffmpeg && where->name() == function;
  }
  // The first non-system code frame must be FFmpeg's; the walk then goes outward until it meets
  // the function or the first frame outside FFmpeg.
  for (const frame &f : stack) {
    if (!f.code || f.system) continue;
    if (!f.ffmpeg) return false;
    if (f.name() == function) return true;
  }
  return false;
}

std::vector<std::string> ffmpeg_chain(const std::vector<frame> &stack) {
  std::vector<std::string> names;
  for (const frame &f : stack) {
    // Only the leading run of FFmpeg frames counts; a failed stack that starts outside FFmpeg
    // gives an empty chain.
    if (!f.ffmpeg) break;
    names.push_back(f.function.empty() ? f.object + "+?" : f.name());
  }
  return names;
}

std::vector<frame> name_return_addresses(void *const *addresses, int count) {
  std::vector<frame> frames;
  for (int i = 0; i < count; ++i) {
    frames.push_back(name_address(reinterpret_cast<uintptr_t>(addresses[i]), true));
  }
  return frames;
}

std::vector<std::string> signature::chain() const { return ffmpeg_chain(failed); }

std::string signature::text() const {
  const frame *where = site();
  std::string text = kind_name(kind);
  if (kind == defect_kind::crash) text += std::string(" (") + signal_name(signal) + ")";
  if (kind == defect_kind::leak) text += " of " + std::to_string(lost_blocks) + " blocks";
  text += " in " + (where ? where->text() : std::string("?"));
  std::string chain_text;
  for (const std::string &name : chain()) chain_text += (chain_text.empty() ? "" : " <- ") + name;
  text += "\n    after the failed allocation in " +
          (chain_text.empty() ? std::string("no FFmpeg function") : chain_text);
  text += kind == defect_kind::leak ? "\n    the first lost block was allocated at:"
                                    : "\n    the stack:";
  append_stack(text, stack);
  text += "\n    the failed allocation:";
  append_stack(text, failed);
  return text;
}

signature name_report(const report &r) {
  signature s;
  s.kind = r.kind;
  s.signal = r.signal;
  s.lost_blocks = r.lost_blocks;
  // The failed allocation's frames are all return addresses, so none is exact.
  s.failed = name_all(r.failed, std::min(r.failed_depth, kChainDepth), false);
  const int depth = std::min(r.stack_depth, kChainDepth);
  if (r.kind == defect_kind::leak) {
    // A leak has no interrupted instruction; its frames are all return addresses.
    s.stack = name_all(r.stack, depth, false);
    return s;
  }
  // The handler's backtrace runs through the signal frame to the
  // interrupted instruction; from there on it is the stack. A call through
  // a stale pointer lands outside any code, where the unwinding stops: the
  // word at the stack pointer is then the call's return address.
  int from = 0;
  while (from < depth && r.stack[from] != r.pc) ++from;
  if (from < depth) {
    s.stack = name_all(r.stack + from, depth - from, true);
  } else {
    // When the pc is not in the backtrace, the stack is that one frame.
    s.stack.push_back(name_address(r.pc, false));
  }
  // A pc outside any code keeps only that frame and adds the word at the stack pointer as its
  // return address.
  if (!s.stack.front().code) {
    s.stack.resize(1);
    s.stack.push_back(name_address(r.stack_word, true));
  }
  return s;
}

const char *kind_name(defect_kind kind) {
  switch (kind) {
    case defect_kind::crash: return "crash";
    case defect_kind::hang: return "hang";
    case defect_kind::leak: return "leak";
  }
  // Reached only for a value outside the enum.
  return "?";
}

}  // namespace fault
