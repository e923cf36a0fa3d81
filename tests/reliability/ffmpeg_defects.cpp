#include "ffmpeg_defects.h"

namespace ffmpeg_defects {

using fault::defect_kind;

const std::vector<entry> &known() {
  static const std::vector<entry> list = {
      // The FLAC demuxer's timestamp search takes a read that failed for
      // the end of the file and has the parser flush what it holds.
      {"flac_timestamp_search_parses_after_failed_read", {defect_kind::crash}, "flac_fifo_write",
       {"av_new_packet", "flac_read_timestamp", "av_seek_frame"}, phase::seek, {"tone.flac"}},
      // swr_init leaves the converter it had no memory for unset and
      // succeeds; swr_convert divides by its sample size, 0.
      {"swr_init_ignores_failed_converter", {defect_kind::crash}, "swri_realloc_audio",
       {"swri_audio_convert_alloc", "swr_init"}, phase::open, {"tone.flac", "tone.mp3"}},
      // ffio_fdopen closes the URL context on failure, and its caller
      // closes it again: freed memory is read, a stale pointer called, a
      // block freed twice.
      {"file_open_closes_url_twice", {defect_kind::crash}, "ffurl_closep",
       {"av_strdup", "ffio_fdopen", "avformat_open_input"}, phase::open,
       {"tone.mp3", "tone.flac", "tone.ogg", "tone.m4a"}},
      // ogg_restore, short of memory for the streams, loses its saved
      // state and leaves the demuxer a stream array of no size, and its
      // caller goes on: ogg_packet reads a stream past its end, and
      // crashes or loops by what lies there. The loop is ogg_read_packet's,
      // around ogg_packet: a hang may be caught in either, so the class
      // names the outer one, which a crash's stack holds too.
      {"ogg_restore_failure_reads_past_streams", {defect_kind::crash, defect_kind::hang},
       "ogg_read_packet", {"av_reallocp_array", "ogg_restore", "ogg_read_header"}, phase::open,
       {"tone.ogg", "tone.opus", "chirp_speex.ogg"}},
      {"ogg_restore_failure_leaks_saved_state", {defect_kind::leak}, "avformat_open_input",
       {"av_reallocp_array", "ogg_restore", "ogg_read_header"}, phase::open_input,
       {"tone.ogg", "tone.opus"}},
      // ogg_read_page reads a page into a buffer it did not check.
      {"ogg_page_read_into_null", {defect_kind::crash}, "avio_read",
       {"av_malloc", "ogg_read_page", "ogg_read_header"}, phase::open, {"tone.ogg", "tone.opus"}},
      // A transform whose init fails after its sub-transform's keeps the
      // sub-transform's array (ff_tx_init_subtx resets it without
      // freeing it): the MDCTs of the AAC, Vorbis and Opus decoders.
      {"tx_init_failure_leaks_in_codec_open", {defect_kind::leak}, "avcodec_open2",
       {"av_tx_init", "avcodec_open2"}, phase::open, {"tone.ogg", "tone.m4a"}},
      {"tx_init_failure_leaks_in_stream_info", {defect_kind::leak}, "avformat_find_stream_info",
       {"av_tx_init", "avcodec_open2", "avformat_find_stream_info"}, phase::open,
       {"tone.ogg", "tone.m4a"}},
  };
  return list;
}

void PrintTo(const entry &e, std::ostream *os) { *os << e.name; }

bool chain_fits(const entry &e, const std::vector<std::string> &chain) {
  size_t at = 0;
  for (const char *name : e.chain) {
    while (at < chain.size() && chain[at] != name) ++at;
    if (at == chain.size()) return false;
    ++at;
  }
  return true;
}

bool matches(const entry &e, const fault::signature &s) {
  bool kind = false;
  for (fault::defect_kind k : e.kinds) kind = kind || k == s.kind;
  return kind && s.happens_in(e.where) && chain_fits(e, s.chain());
}

const entry *match(const fault::signature &s) {
  for (const entry &e : known()) {
    if (matches(e, s)) return &e;
  }
  return nullptr;
}

const char *excuse(const fault::signature &s) {
  const entry *e = match(s);
  return e ? e->name : nullptr;
}

}  // namespace ffmpeg_defects
