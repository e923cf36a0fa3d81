// FFmpeg alone, called as the decoder calls it: the same functions with the
// same arguments in the same order, without the decoder's bookkeeping. The
// reproductions of the known FFmpeg defects run on it. A library of its
// own, as the decoder is, so that the leak tracking of fault_alloc.h can
// tell the calls into FFmpeg apart.
#ifndef MELVOR_TESTS_FFMPEG_PLAYER_H
#define MELVOR_TESTS_FFMPEG_PLAYER_H

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

class __attribute__((visibility("default"))) ffmpeg_player {
 public:
  ffmpeg_player() = default;
  ffmpeg_player(const ffmpeg_player &) = delete;
  ffmpeg_player &operator=(const ffmpeg_player &) = delete;
  ~ffmpeg_player();

  // avformat_open_input, avformat_find_stream_info, av_find_best_stream;
  // the codec (avcodec_alloc_context3, avcodec_parameters_to_context,
  // pkt_timebase, AV_CODEC_FLAG_COPY_OPAQUE, avcodec_open2) and a copy of
  // its parameters; the frame; the resampler to interleaved S32
  // (swr_alloc_set_opts2, swr_init); the stream's first packets read ahead.
  bool open(const std::string &path);
  // avformat_open_input alone, the start of open().
  bool open_input(const std::string &path);
  // One block: packets sent, frames received and converted (a frame in
  // another format gets a resampler of its own), the codec and then the
  // resampler drained at the end. False at the end or on a failure.
  bool decode_block();
  // Back to the start with a fresh codec: the codec opened anew from the
  // kept parameters, av_seek_frame to the first packet's timestamp, the
  // first packets read again, a resampler made for the new codec.
  bool seek_to_start();
  // av_seek_frame backward to a fraction of the stream's duration, packets
  // read ahead, avcodec_flush_buffers, swr_close and swr_init.
  bool seek_into(double fraction);

 private:
  AVCodecContext *open_codec(const AVCodecParameters *parameters) const;
  bool configure_resampler(AVSampleFormat format, int rate, const AVChannelLayout &layout);
  bool configure_for_codec();
  int read_packet(AVPacket *packet);
  bool read_ahead(int count);
  bool convert(const AVFrame *frame);
  int receive_frames();
  void drop_ahead();
  size_t frame_bytes() const { return static_cast<size_t>(out_layout_.nb_channels) * 4; }

  AVFormatContext *format_ = nullptr;
  AVCodecContext *codec_ = nullptr;
  AVCodecParameters *parameters_ = nullptr;
  AVFrame *frame_ = nullptr;
  AVPacket *packet_ = nullptr;
  SwrContext *resampler_ = nullptr;
  std::deque<AVPacket *> ahead_;
  std::vector<uint8_t> block_;
  int stream_ = -1;
  int rate_ = 0;
  AVChannelLayout out_layout_{};
  AVSampleFormat in_format_ = AV_SAMPLE_FMT_NONE;
  int in_rate_ = 0;
  AVChannelLayout in_layout_{};
  int64_t first_label_ = INT64_MIN;
  uint64_t serial_ = 0;
  bool end_of_input_ = false;
  bool codec_drained_ = false;
};

#endif
