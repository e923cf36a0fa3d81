// The FFmpeg 8.1.2 defects that a failed allocation runs into, and that
// the allocation-failure tests excuse: each a class (a kind of fault, the
// FFmpeg function where it happens, the FFmpeg functions the failed
// allocation came through), each shown by FFmpeg alone on a fixture
// (ffmpeg_defect_test.cpp).
#ifndef MELVOR_TESTS_FFMPEG_DEFECTS_H
#define MELVOR_TESTS_FFMPEG_DEFECTS_H

#include <ostream>
#include <string>
#include <vector>

#include "fault_signature.h"

namespace ffmpeg_defects {

// Which of the reproduction's calls has its allocations failed:
// avformat_open_input alone (and nothing after it), the whole open,
// decoding, a seek.
enum class phase { open_input, open, decode, seek };

struct entry {
  const char *name;
  // Mostly one; a defect that reads memory it does not own crashes or
  // loops by what it finds there.
  std::vector<fault::defect_kind> kinds;
  const char *where;  // signature::happens_in
  // FFmpeg functions the failed allocation came through, innermost first;
  // the chain holds them in this order, with others between.
  std::vector<const char *> chain;
  // The reproduction: FFmpeg alone, failing the allocations of this phase,
  // shows it on one of these fixtures at least. (Defects that read freed
  // or uninitialised memory crash, hang or leak by what they find there.)
  phase armed;
  std::vector<const char *> fixtures;
};

const std::vector<entry> &known();

void PrintTo(const entry &e, std::ostream *os);

// Whether a failed allocation that came through `chain` (ffmpeg_chain)
// may lead to the entry's defect.
bool chain_fits(const entry &e, const std::vector<std::string> &chain);
// Whether the signature is the entry's defect.
bool matches(const entry &e, const fault::signature &s);
// The entry that accounts for a signature, or null.
const entry *match(const fault::signature &s);

// match()'s name, for isolate::each_allocation.
const char *excuse(const fault::signature &s);

}  // namespace ffmpeg_defects

#endif
