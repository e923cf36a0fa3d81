/*
 * Plays one audio stream into blocks of interleaved S32 samples. open() must succeed first: it
 * sets up the format context, codec, a copy of the parameters, the frame, the output layout and a
 * resampler, then reads three packets ahead into ahead_. decode_block() then takes frames the
 * codec already holds, then the read-ahead packets, then the file, then drains the codec and
 * finally the resampler. The two seeks reset the shared state that decode_block() relies on:
 * ahead_, end_of_input_, codec_drained_ and the resampler.
 */
#include "ffmpeg_player.h"

#include <climits>

// Read-ahead packets are owned here, so they are freed first. Every member starts null or zeroed,
// so teardown after an open that stopped partway frees only what was made.
ffmpeg_player::~ffmpeg_player() {
  drop_ahead();
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  swr_free(&resampler_);
  avcodec_free_context(&codec_);
  avcodec_parameters_free(&parameters_);
  avformat_close_input(&format_);
  av_channel_layout_uninit(&in_layout_);
  av_channel_layout_uninit(&out_layout_);
}

// Reads format_ and stream_, so it may only be called after open() has chosen the stream. Null on
// any failure.
AVCodecContext *ffmpeg_player::open_codec(const AVCodecParameters *parameters) const {
  const AVCodec *codec = avcodec_find_decoder(parameters->codec_id);
  if (codec == nullptr) return nullptr;
  AVCodecContext *context = avcodec_alloc_context3(codec);
  if (context == nullptr) return nullptr;
  if (avcodec_parameters_to_context(context, parameters) < 0) {
    avcodec_free_context(&context);
    return nullptr;
  }
  context->pkt_timebase = format_->streams[stream_]->time_base;
  context->flags |= AV_CODEC_FLAG_COPY_OPAQUE;
  // A failed avcodec_open2 frees the context and nulls it, so the caller sees null.
  if (avcodec_open2(context, codec, nullptr) < 0) avcodec_free_context(&context);
  return context;
}

// Builds the new resampler aside and swaps it in only when allocation, swr_init and the layout
// copy all succeed. On failure, resampler_ and the in_ fields keep their old values. The output is
// always S32 at rate_ in out_layout_.
bool ffmpeg_player::configure_resampler(AVSampleFormat format, int rate,
                                        const AVChannelLayout &layout) {
  SwrContext *resampler = nullptr;
  if (swr_alloc_set_opts2(&resampler, &out_layout_, AV_SAMPLE_FMT_S32, rate_, &layout, format,
                          rate, 0, nullptr) < 0) {
    swr_free(&resampler);
    return false;
  }
  AVChannelLayout copy{};
  if (swr_init(resampler) < 0 || av_channel_layout_copy(&copy, &layout) < 0) {
    swr_free(&resampler);
    return false;
  }
  swr_free(&resampler_);
  resampler_ = resampler;
  // The old layout is released before it is overwritten, since a layout may own memory.
  av_channel_layout_uninit(&in_layout_);
  in_layout_ = copy;
  in_format_ = format;
  in_rate_ = rate;
  return true;
}

// From what the codec says it delivers; the output's values where it does
// not know yet.
bool ffmpeg_player::configure_for_codec() {
  // A codec that has not yet decoded may report no layout or rate. The output's values then stand
  // in, which makes the resampler convert format only. For example, a sample_rate of 0 becomes
  // rate_.
  const AVChannelLayout &layout =
      av_channel_layout_check(&codec_->ch_layout) ? codec_->ch_layout : out_layout_;
  const int rate = codec_->sample_rate > 0 ? codec_->sample_rate : rate_;
  // av_get_bytes_per_sample gives 0 for AV_SAMPLE_FMT_NONE.
  const AVSampleFormat format =
      av_get_bytes_per_sample(codec_->sample_fmt) > 0 ? codec_->sample_fmt : AV_SAMPLE_FMT_S32;
  return configure_resampler(format, rate, layout);
}

// As the library does: with an options dictionary for FFmpeg to hand back.
bool ffmpeg_player::open_input(const std::string &path) {
  AVDictionary *options = nullptr;
  const int opened = avformat_open_input(&format_, path.c_str(), nullptr, &options);
  av_dict_free(&options);
  return opened >= 0;
}

// Each early false leaves what was already allocated to the destructor.
bool ffmpeg_player::open(const std::string &path) {
  if (!open_input(path)) return false;
  if (avformat_find_stream_info(format_, nullptr) < 0) return false;
  // stream_ must be set before open_codec, which reads it.
  stream_ = av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (stream_ < 0) return false;
  const AVCodecParameters *stream_parameters = format_->streams[stream_]->codecpar;
  rate_ = stream_parameters->sample_rate;
  codec_ = open_codec(stream_parameters);
  if (codec_ == nullptr) return false;
  // Kept for opening the codec anew.
  parameters_ = avcodec_parameters_alloc();
  if (parameters_ == nullptr || avcodec_parameters_copy(parameters_, stream_parameters) < 0) {
    return false;
  }
  frame_ = av_frame_alloc();
  if (frame_ == nullptr) return false;
  if (av_channel_layout_check(&stream_parameters->ch_layout)) {
    if (av_channel_layout_copy(&out_layout_, &stream_parameters->ch_layout) < 0) return false;
  } else {
    av_channel_layout_default(&out_layout_, stream_parameters->ch_layout.nb_channels);
  }
  if (!configure_for_codec()) return false;
  // The result is ignored. With no packet read, first_label_ stays INT64_MIN, and seek_to_start
  // falls back to 0.
  read_ahead(3);
  if (!ahead_.empty()) {
    const AVPacket *first = ahead_.front();
    first_label_ = first->pts != AV_NOPTS_VALUE ? first->pts : first->dts;
  }
  return true;
}

// Three-way answer: -1 for ENOMEM, 0 for any other error (end of file included), 1 for a packet of
// the chosen stream. Packets of other streams are dropped.
int ffmpeg_player::read_packet(AVPacket *packet) {
  for (;;) {
    const int ret = av_read_frame(format_, packet);
    if (ret == AVERROR(ENOMEM)) return -1;
    if (ret < 0) return 0;
    if (packet->stream_index == stream_) return 1;
    av_packet_unref(packet);
  }
}

// Stops at the first failure. Packets already read stay queued.
bool ffmpeg_player::read_ahead(int count) {
  for (int i = 0; i < count; ++i) {
    AVPacket *packet = av_packet_alloc();
    if (packet == nullptr || read_packet(packet) != 1) {
      av_packet_free(&packet);
      return false;
    }
    ahead_.push_back(packet);
  }
  return true;
}

void ffmpeg_player::drop_ahead() {
  for (AVPacket *packet : ahead_) av_packet_free(&packet);
  ahead_.clear();
}

// A frame whose format, rate or layout differs from the current input gets a resampler of its own
// first. Samples are appended to block_, which is grown to capacity and then cut to what was
// converted. For example, stereo gives frame_bytes 8, and 1024 converted samples keep 8192 bytes.
bool ffmpeg_player::convert(const AVFrame *frame) {
  if (frame->nb_samples <= 0) return true;
  if (frame->format != in_format_ || frame->sample_rate != in_rate_ ||
      av_channel_layout_compare(&frame->ch_layout, &in_layout_) != 0) {
    if (frame->sample_rate <= 0 || !av_channel_layout_check(&frame->ch_layout) ||
        !configure_resampler(static_cast<AVSampleFormat>(frame->format), frame->sample_rate,
                             frame->ch_layout)) {
      return false;
    }
  }
  const int capacity = swr_get_out_samples(resampler_, frame->nb_samples);
  const int size =
      av_samples_get_buffer_size(nullptr, out_layout_.nb_channels, capacity, AV_SAMPLE_FMT_S32, 1);
  if (capacity <= 0 || size <= 0) return false;
  const size_t old_size = block_.size();
  block_.resize(old_size + static_cast<size_t>(size));
  uint8_t *out[] = {block_.data() + old_size};
  const int converted =
      swr_convert(resampler_, out, capacity, frame->extended_data, frame->nb_samples);
  block_.resize(old_size + static_cast<size_t>(converted > 0 ? converted : 0) * frame_bytes());
  // Zero samples out counts as success only when the rates differ, because the resampler may
  // buffer the input.
  return converted > 0 || (converted == 0 && in_rate_ != rate_);
}

// -1 on a failure, 1 when the block has samples, else 0.
int ffmpeg_player::receive_frames() {
  // Loops until the codec wants input (EAGAIN) or is drained (EOF). Invalid frames are skipped.
  // Each frame is unreferenced before the next is received.
  for (;;) {
    const int ret = avcodec_receive_frame(codec_, frame_);
    if (ret == AVERROR(EAGAIN)) break;
    if (ret == AVERROR_EOF) {
      codec_drained_ = true;
      break;
    }
    if (ret == AVERROR_INVALIDDATA) continue;
    if (ret < 0) return -1;
    const bool converted = convert(frame_);
    av_frame_unref(frame_);
    if (!converted) return -1;
  }
  return block_.empty() ? 0 : 1;
}

// Returns as soon as a step puts samples in block_. Ordering matters: frames left in the codec
// come first, so that none are lost behind new packets.
bool ffmpeg_player::decode_block() {
  block_.clear();
  int r = receive_frames();
  if (r != 0) return r > 0;
  // Allocated on first use and reused for every later packet.
  if (packet_ == nullptr) packet_ = av_packet_alloc();
  if (packet_ == nullptr) return false;
  while (!end_of_input_) {
    int read = 1;
    if (!ahead_.empty()) {
      av_packet_move_ref(packet_, ahead_.front());
      av_packet_free(&ahead_.front());
      ahead_.pop_front();
    } else {
      read = read_packet(packet_);
    }
    if (read <= 0) {
      av_packet_unref(packet_);
      if (read < 0) return false;
      end_of_input_ = true;
      break;
    }
    // Frames carry their packet's opaque value (AV_CODEC_FLAG_COPY_OPAQUE).
    packet_->opaque = reinterpret_cast<void *>(static_cast<uintptr_t>(++serial_));
    const int ret = avcodec_send_packet(codec_, packet_);
    av_packet_unref(packet_);
    // EAGAIN and invalid data are tolerated; the frames are taken before the next packet is sent.
    if (ret < 0 && ret != AVERROR(EAGAIN) && ret != AVERROR_INVALIDDATA) return false;
    r = receive_frames();
    if (r != 0) return r > 0;
  }
  // A null packet starts draining. This happens once per stream position, since receive_frames
  // sets codec_drained_ on EOF.
  if (!codec_drained_) {
    const int ret = avcodec_send_packet(codec_, nullptr);
    if (ret < 0 && ret != AVERROR_EOF) return false;
    r = receive_frames();
    if (r != 0) return r > 0;
  }
  // What the resampler still holds.
  for (;;) {
    const int64_t held = swr_get_delay(resampler_, rate_);
    // swr_convert takes an int count, so a delay beyond INT_MAX is not drained.
    if (held <= 0 || held > INT_MAX) break;
    const size_t old_size = block_.size();
    block_.resize(old_size + static_cast<size_t>(held) * frame_bytes());
    uint8_t *out[] = {block_.data() + old_size};
    const int converted = swr_convert(resampler_, out, static_cast<int>(held), nullptr, 0);
    block_.resize(old_size + static_cast<size_t>(converted > 0 ? converted : 0) * frame_bytes());
    if (converted <= 0) break;
  }
  return !block_.empty();
}

// The fresh codec is opened before anything changes, so its failure leaves the player as it was. A
// failed seek, however, has already dropped the read-ahead.
bool ffmpeg_player::seek_to_start() {
  AVCodecContext *fresh = open_codec(parameters_);
  if (fresh == nullptr) return false;
  drop_ahead();
  // INT64_MIN means open() read no first packet.
  const int64_t start = first_label_ != INT64_MIN ? first_label_ : 0;
  if (av_seek_frame(format_, stream_, start, AVSEEK_FLAG_BACKWARD) < 0) {
    avcodec_free_context(&fresh);
    return false;
  }
  read_ahead(3);
  avcodec_free_context(&codec_);
  codec_ = fresh;
  end_of_input_ = codec_drained_ = false;
  // If no new resampler can be made, the old one is reset and reused.
  if (configure_for_codec()) return true;
  swr_close(resampler_);
  return swr_init(resampler_) >= 0;
}

// Without a stream duration, the format's duration is rescaled from AV_TIME_BASE units to the
// stream's time base. For example, 2,000,000 µs at 1/44100 gives 88200 ticks, and a fraction of
// 0.5 seeks to 44100.
bool ffmpeg_player::seek_into(double fraction) {
  const AVStream *stream = format_->streams[stream_];
  int64_t duration = stream->duration;
  if (duration == AV_NOPTS_VALUE) {
    duration = av_rescale_q(format_->duration, AVRational{1, AV_TIME_BASE}, stream->time_base);
  }
  const int64_t at = static_cast<int64_t>(static_cast<double>(duration) * fraction);
  if (av_seek_frame(format_, stream_, at, AVSEEK_FLAG_BACKWARD) < 0) return false;
  // Packets read before the seek belong to the old position.
  drop_ahead();
  read_ahead(4);
  // Flushes the codec's and the resampler's buffered state, so that no samples from before the
  // seek come out.
  avcodec_flush_buffers(codec_);
  swr_close(resampler_);
  end_of_input_ = codec_drained_ = false;
  return swr_init(resampler_) >= 0;
}
