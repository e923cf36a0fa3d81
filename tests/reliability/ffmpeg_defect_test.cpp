// Each known FFmpeg defect (ffmpeg_defects.h) shown by FFmpeg alone: the
// decoder's calls, made by ffmpeg_player on the entry's fixtures, with the
// allocations of one phase that come through the entry's chain failed in
// turn, each in a child (isolate.h). A test fails when none of them shows
// the defect: FFmpeg no longer has it, and the entry must go.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "fault_alloc.h"
#include "fault_signature.h"
#include "ffmpeg_defects.h"
#include "ffmpeg_player.h"
#include "isolate.h"
#include "stderr_capture.h"

namespace {

using ffmpeg_defects::entry;
using ffmpeg_defects::phase;

const int quiet_ffmpeg = [] {
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}();

const char *phase_name(phase p) {
  switch (p) {
    case phase::open_input: return "avformat_open_input";
    case phase::open: return "open";
    case phase::decode: return "decoding";
    case phase::seek: return "seek";
  }
  return "?";
}

// The order of the decoder's fault tests: an open, three blocks, a seek to
// the start and two blocks, a seek into the file, and decoding on to the
// end; or avformat_open_input alone. The allocations of phase `armed` are
// counted from 1 and the n-th fails (none for n = 0). Returns whether one
// failed.
bool play(const std::string &path, phase armed, long n) {
  ffmpeg_player player;
  bool fired = false;
  if (armed == phase::open_input) {
    fault::arm(n);
    player.open_input(path);
    return fault::disarm();
  }
  const auto in_phase = [&](phase p, const auto &calls) {
    if (p == armed) fault::arm(n);
    const bool done = calls();
    if (p == armed) fired = fault::disarm();
    return done;
  };
  if (!in_phase(phase::open, [&] { return player.open(path); })) return fired;
  in_phase(phase::decode, [&] {
    for (int i = 0; i < 3; ++i) {
      if (!player.decode_block()) return false;
    }
    return true;
  });
  in_phase(phase::seek, [&] {
    const bool back = player.seek_to_start();
    for (int i = 0; i < 2; ++i) player.decode_block();
    return player.seek_into(0.5) && back;
  });
  for (int i = 0; i < 100000 && player.decode_block(); ++i) {
  }
  return fired;
}

// The allocations of the entry's phase whose chain fits the entry's, by
// number, from a run that fails none.
std::vector<long> allocations_through_chain(const entry &e, const std::string &path) {
  play(path, e.armed, LONG_MAX);
  std::vector<long> numbers;
  const long count = fault::counted();
  for (long n = 1; n <= count; ++n) {
    void *frames[fault::kChainDepth];
    const int depth = fault::chain_of(n, frames, fault::kChainDepth);
    const auto chain = fault::ffmpeg_chain(fault::name_return_addresses(frames, depth));
    if (ffmpeg_defects::chain_fits(e, chain)) numbers.push_back(n);
  }
  return numbers;
}

std::string outcome_text(const isolate::result &r) {
  switch (r.what) {
    case isolate::outcome::fired: return "handled";
    case isolate::outcome::not_reached: return "not reached";
    case isolate::outcome::failed: return "failed";
    case isolate::outcome::leaked: return "player's leak";
    case isolate::outcome::crashed: return "died: " + r.detail;
    case isolate::outcome::defect: {
      const fault::frame *site = r.defect.site();
      return std::string(fault::kind_name(r.defect.kind)) + " in " +
             (site ? site->name() : std::string("?"));
    }
  }
  return "?";
}

class KnownDefect : public ::testing::TestWithParam<entry> {};

TEST_P(KnownDefect, FFmpegAloneShowsIt) {
  const entry &e = GetParam();
  std::string seen;
  for (const char *name : e.fixtures) {
    const std::string path = fixture(name);
    ASSERT_FALSE(play(path, e.armed, 0));  // FFmpeg's one-time set-up, before the count
    const std::vector<long> numbers = allocations_through_chain(e, path);
    std::map<std::string, int> outcomes;
    for (long n : numbers) {
      const isolate::result r =
          isolate::run("libffmpeg_player", [&] { return play(path, e.armed, n); });
      if (r.what == isolate::outcome::defect && ffmpeg_defects::matches(e, r.defect)) {
        std::printf("allocation %ld of the %s of %s (of %zu through the chain):\n%s\n", n,
                    phase_name(e.armed), name, numbers.size(), r.defect.text().c_str());
        return;
      }
      ++outcomes[outcome_text(r)];
    }
    seen += std::string("\n") + name + ": " + std::to_string(numbers.size()) +
            " allocations of the " + phase_name(e.armed) + " through the chain";
    for (const auto &o : outcomes) seen += "\n  " + std::to_string(o.second) + "x " + o.first;
  }
  ADD_FAILURE() << "FFmpeg alone no longer shows " << e.name << seen;
}

INSTANTIATE_TEST_SUITE_P(FFmpeg, KnownDefect, ::testing::ValuesIn(ffmpeg_defects::known()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
