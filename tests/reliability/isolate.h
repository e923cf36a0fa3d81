// Runs one fault-injection step in a child process, so that a crash or a
// hang ends only that step and can be looked at. The step's gtest checks
// run in the child and print there; the parent learns the outcome from the
// exit status, and from a report of raw addresses that the child sends
// through a pipe, which the parent names (fault_signature.h). The child
// tracks every block the step allocates (fault_alloc.h): what is left at
// its end leaked, the library's or, when FFmpeg lost it inside the call
// whose allocation failed, FFmpeg's.
//
// Every crash, hang or leak fails its test, unless the caller's excuse
// (a list of known FFmpeg defects) accounts for it.
#ifndef MELVOR_TESTS_ISOLATE_H
#define MELVOR_TESTS_ISOLATE_H

#include <execinfo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <string>

#include "fault_alloc.h"
#include "fault_signature.h"

namespace isolate {

enum class outcome {
  fired,        // the allocation failed, every check held
  not_reached,  // the step made fewer allocations: the end of the count
  failed,       // a check failed (printed by the child)
  leaked,       // blocks the library answers for were left allocated
  defect,       // a crash, a hang, or blocks FFmpeg lost: see the signature
  crashed,      // it died without a report
};

// A step takes well under a second; one still running after this hangs.
const unsigned kStepSeconds = 10;

struct result {
  outcome what;
  std::string detail;
  fault::signature defect;  // for outcome::defect
};

// The name of the known defect that accounts for a signature, or null.
using excuse_fn = const char *(*)(const fault::signature &);

namespace detail {

enum : int {
  kFired = 0,
  kNotReached = 1,
  kChecksFailed = 2,
  kLeaked = 3,
  kFFmpegLeak = 4,
  kException = 5,
  kFault = 77
};

inline int &report_fd() {
  static int fd = -1;
  return fd;
}

// Static: the handler must not allocate.
inline fault::report &pending_report() {
  static fault::report r;
  return r;
}

inline void send_report() {
  if (write(report_fd(), &pending_report(), sizeof(fault::report)) < 0) {
  }
}

inline void fill_failed(fault::report &r) {
  void *frames[fault::kChainDepth];
  r.failed_depth = fault::failure_site(frames, fault::kChainDepth);
  for (int i = 0; i < r.failed_depth; ++i) r.failed[i] = reinterpret_cast<uintptr_t>(frames[i]);
}

// A fault or the watchdog's alarm: the raw addresses go to the parent.
inline void on_fault(int sig, siginfo_t *, void *context) {
  const ucontext_t *uc = static_cast<const ucontext_t *>(context);
  fault::report &r = pending_report();
  r.kind = sig == SIGALRM ? fault::defect_kind::hang : fault::defect_kind::crash;
  r.signal = sig;
  r.pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  r.stack_word = *reinterpret_cast<const uintptr_t *>(uc->uc_mcontext.gregs[REG_RSP]);
  void *frames[fault::kChainDepth];
  r.stack_depth = backtrace(frames, fault::kChainDepth);
  for (int i = 0; i < r.stack_depth; ++i) r.stack[i] = reinterpret_cast<uintptr_t>(frames[i]);
  fill_failed(r);
  send_report();
  _exit(kFault);
}

// FFmpeg lost blocks in the call whose allocation failed: where the first
// of them was allocated.
inline void report_ffmpeg_leak(const fault::leaks &left) {
  fault::report &r = pending_report();
  r.kind = fault::defect_kind::leak;
  r.lost_blocks = left.ffmpegs;
  void *frames[fault::kChainDepth];
  r.stack_depth = fault::chain_of(left.first_ffmpeg, frames, fault::kChainDepth);
  for (int i = 0; i < r.stack_depth; ++i) r.stack[i] = reinterpret_cast<uintptr_t>(frames[i]);
  fill_failed(r);
  send_report();
}

// "allocation 12: crash (SIGSEGV) in ..." with both stacks.
inline std::string describe(long n, const fault::signature &s) {
  return "allocation " + std::to_string(n) + ": " + s.text();
}

// A class of unexcused defects, for the list at the end of a run that
// goes on past them.
inline std::string class_of(const fault::signature &s) {
  const fault::frame *site = s.site();
  std::string key = std::string(fault::kind_name(s.kind)) + " in " +
                    (site ? (site->function.empty() ? site->object : site->function) : "?") +
                    " after";
  for (const std::string &name : s.chain()) key += " " + name;
  return key;
}

}  // namespace detail

// Runs step() in a child; step returns fault::disarm()'s answer. `owner`
// names the library under test (the start of its file name).
template <typename Step>
result run(const char *owner, Step step) {
  int fds[2];
  if (pipe(fds) != 0) return {outcome::crashed, "no pipe", {}};
  std::fflush(nullptr);
  const ::testing::TestResult *checks =
      ::testing::UnitTest::GetInstance()->current_test_info()->result();
  const int checks_before = checks->total_part_count();
  const pid_t pid = fork();
  if (pid < 0) return {outcome::crashed, "no fork", {}};
  if (pid == 0) {
    close(fds[0]);
    detail::report_fd() = fds[1];
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = detail::on_fault;
    sa.sa_flags = SA_SIGINFO;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGALRM}) {
      sigaction(sig, &sa, nullptr);
    }
    alarm(kStepSeconds);
    fault::track_begin(owner);
    bool fired = false;
    try {
      fired = step();
    } catch (const std::exception &e) {
      std::printf("an exception crossed the call: %s\n", e.what());
      std::fflush(nullptr);
      _exit(detail::kException);
    }
    fault::disarm();
    alarm(0);
    const fault::leaks left = fault::track_end();
    int code = fired ? detail::kFired : detail::kNotReached;
    if (left.ours > 0) {
      const std::string where =
          left.first_site
              ? fault::name_address(reinterpret_cast<uintptr_t>(left.first_site), true).text()
              : std::string("code outside ") + owner;
      std::printf("%ld blocks left allocated, one of them by %s\n", left.ours, where.c_str());
      code = detail::kLeaked;
    } else if (fired && left.ffmpegs > 0) {
      detail::report_ffmpeg_leak(left);
      code = detail::kFFmpegLeak;
    }
    if (checks->total_part_count() > checks_before) code = detail::kChecksFailed;
    std::fflush(nullptr);
    _exit(code);
  }
  close(fds[1]);
  fault::report report;
  size_t got = 0;
  ssize_t n;
  while (got < sizeof report &&
         (n = read(fds[0], reinterpret_cast<char *>(&report) + got, sizeof report - got)) > 0) {
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) {
    return {outcome::crashed, "killed by signal " + std::to_string(WTERMSIG(status)), {}};
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if ((code == detail::kFault || code == detail::kFFmpegLeak) && got == sizeof report) {
    return {outcome::defect, "", fault::name_report(report)};
  }
  switch (code) {
    case detail::kFired: return {outcome::fired, "", {}};
    case detail::kNotReached: return {outcome::not_reached, "", {}};
    case detail::kChecksFailed: return {outcome::failed, "", {}};
    case detail::kLeaked: return {outcome::leaked, "", {}};
    case detail::kException: return {outcome::failed, "an exception crossed the call", {}};
    default: break;
  }
  return {outcome::crashed, "exit status " + std::to_string(code), {}};
}

// What a count met.
struct tally {
  long fired = 0;                      // steps with a failed allocation, excused ones included
  std::map<std::string, long> excused;  // steps per known defect

  void add(const tally &other) {
    fired += other.fired;
    for (const auto &entry : other.excused) excused[entry.first] += entry.second;
  }
  long excused_steps() const {
    long sum = 0;
    for (const auto &entry : excused) sum += entry.second;
    return sum;
  }
};

// The count of fault_alloc.h, one child per n: step(n) arms at n around
// the call under test and returns fault::disarm(). Stops at the first n
// the call no longer reaches, or at the first failure, which it reports: a
// check, a leak of the library's, or a crash, hang or FFmpeg leak that
// `excuse` does not account for. The excused ones are counted by name.
//
// MELVOR_FAULT_STEP=n in the environment runs only step n, in the test's
// own process, for a debugger; MELVOR_FAULT_FROM=n starts the count at n.
// MELVOR_FAULT_KEEP_GOING=1 goes on past crashes, hangs and leaks that
// nothing excuses and lists them by class at the end (the test fails all
// the same): what a new FFmpeg release brings, in one run.
template <typename Step>
tally each_allocation(const char *owner, Step step, excuse_fn excuse = nullptr,
                      long limit = 100000) {
  tally t;
  if (const char *only = std::getenv("MELVOR_FAULT_STEP")) {
    t.fired = step(std::atol(only)) ? 1 : 0;
    fault::disarm();
    return t;
  }
  const bool keep_going = std::getenv("MELVOR_FAULT_KEEP_GOING") != nullptr;
  struct unexcused {
    long steps = 0;
    std::string text;
  };
  std::map<std::string, unexcused> classes;
  const auto list_classes = [&] {
    for (const auto &c : classes) {
      ADD_FAILURE() << c.second.steps << " steps of this class, the first at " << c.second.text;
    }
  };
  const char *from = std::getenv("MELVOR_FAULT_FROM");
  long n = from ? std::atol(from) : 1;
  for (; n <= limit; ++n) {
    const result r = run(owner, [&] { return step(n); });
    if (r.what == outcome::fired) {
      ++t.fired;
      continue;
    }
    if (r.what == outcome::not_reached) break;
    if (r.what == outcome::defect) {
      ++t.fired;
      if (const char *name = excuse ? excuse(r.defect) : nullptr) {
        ++t.excused[name];
        continue;
      }
      if (!keep_going) {
        ADD_FAILURE() << detail::describe(n, r.defect);
        return t;
      }
      unexcused &c = classes[detail::class_of(r.defect)];
      if (c.steps++ == 0) c.text = detail::describe(n, r.defect);
      continue;
    }
    if (r.what == outcome::failed) {
      ADD_FAILURE() << "allocation " << n << ": checks failed (above) " << r.detail;
    } else if (r.what == outcome::leaked) {
      ADD_FAILURE() << "allocation " << n << ": leaked (above)";
    } else {
      ADD_FAILURE() << "allocation " << n << ": crashed, " << r.detail;
    }
    list_classes();
    return t;
  }
  list_classes();
  if (n > limit) ADD_FAILURE() << "no end after " << limit << " allocations";
  return t;
}

// Prints the count, and the known FFmpeg defects it met.
inline void print_tally(const char *what, const tally &t) {
  std::printf("%s: %ld failed allocations; %ld of them ended in a known FFmpeg defect\n", what,
              t.fired, t.excused_steps());
  for (const auto &entry : t.excused) std::printf("  %ldx %s\n", entry.second, entry.first.c_str());
}

}  // namespace isolate

#endif
