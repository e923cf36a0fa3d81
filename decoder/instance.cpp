// Instance lifecycle, records, versions and the FFmpeg compatibility check.
#include "instance.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <cstdio>
#include <new>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/version.h>
}

// Back to the header's defaults: empty texts, and -1 for year, track and bitrate when the tags
// give none.
void file_info_storage::clear() {
  title.clear();
  author.clear();
  album.clear();
  genre.clear();
  comment.clear();
  copyright.clear();
  year = -1;
  track = -1;
  bitrate = -1;
}

// Assigning a default-built record also puts stream_index back to -1, which instance_ready and
// selected_stream read as no stream chosen.
void audio_info_storage::clear() { *this = audio_info_storage{}; }

decoder_storage::~decoder_storage() { free_ffmpeg(); }

// The header's order is kept: codec context, then frame, then resampler. output.clear only zeroes
// the size, so the block keeps its capacity for the next file.
void decoder_storage::free_ffmpeg() {
  codec_context.reset();
  frame.reset();
  resampler.reset();
  packet.reset();
  opening_parameters.reset();
  codec = nullptr;
  output.clear();
  end_of_input = false;
  decoder_eof = false;
  timecode = 0.0;
  buffer_samples = 0;
  buffer_start_sample = 0;
  sample_position = 0;
  seek_target_sample = -1;
  resampler_in_format = AV_SAMPLE_FMT_NONE;
  resampler_in_rate = 0;
  resampler_in_layout.reset();
  output_layout.reset();
  opening_packet_count = 0;
  pending.clear();
  clock.reset(AVRational{0, 1}, 0);
  frames.reset();
}

// An empty block reports its start at the current position, so fmpg_buffer_end_sample equals
// fmpg_buffer_start_sample until samples arrive.
void decoder_storage::clear_output() {
  output.clear();
  buffer_samples = 0;
  buffer_start_sample = sample_position;
}

// Example: target 1000, and the first converted run covers [900, 1100). keep_converted skips 100
// samples, keeps 100 and sets buffer_start_sample to 1000.
void decoder_storage::begin_at(int64_t target, double seconds,
                               melvor::packet_queue ahead, melvor::placement how,
                               uint64_t anchor_serial, int64_t anchor_index) {
  sample_position = target;
  // clear_output reads sample_position, so it must come after the line above for the block to
  // start at the target.
  clear_output();
  // This arms keep_converted to drop whole runs ending at or before the target and to trim the one
  // that crosses it.
  seek_target_sample = target;
  timecode = seconds;
  end_of_input = false;
  decoder_eof = false;
  pending = std::move(ahead);
  clock.begin(how, anchor_serial, anchor_index);
}

namespace melvor {

// Growth at least doubles: with capacity 4096, a resize to 5000 gives 8192. Only the old size_
// bytes are copied. If new throws, bytes_ and size_ are untouched.
void byte_buffer::resize(size_t size) {
  if (size > capacity_) {
    const size_t capacity = std::max(size, 2 * capacity_);
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[capacity]);
    if (size_ > 0) std::memcpy(bytes.get(), bytes_.get(), size_);
    bytes_ = std::move(bytes);
    capacity_ = capacity;
  }
  size_ = size;
}

// The packet is a by-value parameter, so when push_back throws it is still owned here and freed on
// return.
bool packet_queue::push(packet_ptr packet) noexcept {
  try {
    items_.push_back(std::move(packet));
  } catch (...) {
    return false;
  }
  return true;
}

// Needs a non-empty queue. The slot's emptied packet is freed at once. A drained queue is cleared,
// so items_ does not grow across pops and next_ starts again at 0.
void packet_queue::pop_into(AVPacket *packet) noexcept {
  av_packet_move_ref(packet, items_[next_].get());
  items_[next_++].reset();
  if (empty()) clear();
}

// The label is taken as tag_packet takes it: pts, else dts. skip stays -1 without side data of at
// least 4 bytes. At most 16 bytes of it are kept.
packet_print packet_print::of(const AVPacket *packet) {
  packet_print print;
  print.position = packet->pos;
  print.label = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
  print.size = packet->size;
  print.flags = packet->flags;
  size_t size = 0;
  const uint8_t *skip = av_packet_get_side_data(packet, AV_PKT_DATA_SKIP_SAMPLES, &size);
  if (skip != nullptr && size >= 4) {
    print.skip = AV_RL32(skip);
    print.skip_size = static_cast<int>(std::min(size, print.skip_data.size()));
    std::memcpy(print.skip_data.data(), skip, static_cast<size_t>(print.skip_size));
  }
  return print;
}

// Example: codec_delay 1105 and an opened skip of 1105. A rewound packet read without side data
// (skip -1) still matches.
bool packet_print::same_as(const packet_print &opened, int codec_delay) const {
  if (position != opened.position || label != opened.label || size != opened.size ||
      flags != opened.flags) {
    return false;
  }
  return skip == opened.skip || (skip < 0 && opened.skip == codec_delay);
}

// The copy is made before the old layout is released, so a failed copy leaves layout_ as it was.
bool channel_layout::assign(const AVChannelLayout &other) {
  AVChannelLayout copy{};
  if (av_channel_layout_copy(&copy, &other) < 0) return false;
  av_channel_layout_uninit(&layout_);
  layout_ = copy;
  return true;
}

// No newline is added, so each format carries its own.
void report_error(const char *function, const char *format, ...) {
  std::fputs("error:", stderr);
  std::fputs(function, stderr);
  std::fputs(": ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

bool instance_ready(const __fmpg_instance__ *instance) {
  return instance != nullptr && instance->is_open && instance->format_context != nullptr &&
         instance->audio_info.stream_index >= 0 && instance->decoder.codec_context != nullptr &&
         instance->decoder.resampler != nullptr;
}

AVStream *selected_stream(const __fmpg_instance__ *instance) {
  const AVFormatContext *context = instance->format_context.get();
  const int index = instance->audio_info.stream_index;
  if (context == nullptr || index < 0 || static_cast<unsigned>(index) >= context->nb_streams) {
    return nullptr;
  }
  return context->streams[index];
}

}  // namespace melvor

namespace {

// Process-wide text buffers of the two version calls. Static storage rather
// than a first-use allocation, so a caller always gets a readable text.
char ffmpeg_version_text[1024];
char version_string_text[1024];

}  // namespace

extern "C" {

// Each library's runtime major (its version >> 16) is compared with the major the code was
// compiled against.
MELVOR_API int fmpg_compatible_ffmpeg(void) noexcept {
  const unsigned runtime[] = {avformat_version() >> 16, avcodec_version() >> 16,
                              swresample_version() >> 16, avutil_version() >> 16};
  const int compiled[] = {LIBAVFORMAT_VERSION_MAJOR, LIBAVCODEC_VERSION_MAJOR,
                          LIBSWRESAMPLE_VERSION_MAJOR, LIBAVUTIL_VERSION_MAJOR};
  const char *labels[] = {"AVFormat", "AVCodec", "SWResample", "AVUtil"};
  bool compatible = true;
  // A lambda on purpose: the message names its function, and the documented
  // text is "error:operator(): FFMPEG ...".
  auto check = [&](int i) {
    const int at_runtime = static_cast<int>(runtime[i]);
    if (compiled[i] != at_runtime) {
      MELVOR_ERROR("FFMPEG %s Major versions not equal. Compile time: %d, runtime: %d\n",
                   labels[i], compiled[i], at_runtime);
      compatible = false;
    }
  };
  // Every library is checked, not just up to the first mismatch, so each one that differs is
  // reported.
  for (int i = 0; i < 4; ++i) check(i);
  return compatible ? 1 : 0;
}

// Null when the libraries' majors differ or when the instance cannot be allocated.
MELVOR_API fmpg_instance *fmpg_init(void) noexcept {
  if (!fmpg_compatible_ffmpeg()) {
    MELVOR_ERROR("%s\n",
                 "Compiled major ffmpeg version \xE2\x89\x83 runtime major version, not compatible.");
    return nullptr;
  }
  try {
    return new __fmpg_instance__();
  } catch (...) {
    return nullptr;
  }
}

MELVOR_API void fmpg_free(fmpg_instance *h) noexcept { delete h; }

// 0x10000 reads back through fmpg_int_version2string as "1.0.0".
MELVOR_API int fmpg_version(void) noexcept { return 0x10000; }

// Bits 16 and up give major, bits 8–15 minor and bits 0–7 micro. The text lives in one static
// buffer that the next call overwrites.
MELVOR_API const char *fmpg_int_version2string(int version) noexcept {
  const int major = version >> 16;
  const int minor = (version & 0xFF00) >> 8;
  const int micro = version & 0xFF;
  std::snprintf(version_string_text, sizeof version_string_text, "%u.%u.%u",
                static_cast<unsigned>(major), static_cast<unsigned>(minor),
                static_cast<unsigned>(micro));
  return version_string_text;
}

// These are compile-time numbers. The runtime majors are only compared in fmpg_compatible_ffmpeg.
MELVOR_API const char *fmpg_ffmpeg_version(void) noexcept {
  std::snprintf(ffmpeg_version_text, sizeof ffmpeg_version_text,
                "avformat: %u.%u.%u (%d), avcodec: %u.%u.%u (%d), swresample: %u.%u.%u (%d), "
                "avutil: %u.%u.%u (%d)",
                LIBAVFORMAT_VERSION_MAJOR, LIBAVFORMAT_VERSION_MINOR, LIBAVFORMAT_VERSION_MICRO,
                LIBAVFORMAT_VERSION_INT, LIBAVCODEC_VERSION_MAJOR, LIBAVCODEC_VERSION_MINOR,
                LIBAVCODEC_VERSION_MICRO, LIBAVCODEC_VERSION_INT, LIBSWRESAMPLE_VERSION_MAJOR,
                LIBSWRESAMPLE_VERSION_MINOR, LIBSWRESAMPLE_VERSION_MICRO,
                LIBSWRESAMPLE_VERSION_INT, LIBAVUTIL_VERSION_MAJOR, LIBAVUTIL_VERSION_MINOR,
                LIBAVUTIL_VERSION_MICRO, LIBAVUTIL_VERSION_INT);
  return ffmpeg_version_text;
}

// Open means every decoding object is in place, not just is_open.
MELVOR_API int fmpg_is_open(fmpg_instance *h) noexcept { return melvor::instance_ready(h) ? 1 : 0; }

}  // extern "C"
