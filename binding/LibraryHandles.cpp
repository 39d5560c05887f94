/*
 * Deleters that free library objects through the binding tables, each skipping the call when its
 * entry is null. Free functions that take a pointer's address get the deleter's own copy, so they
 * only clear that copy. TCodecContextFree first drains an open SVT-AV1 encoder, then frees the
 * project's rate-control allocations and the context under CodecOpenCloseLock. The unique_ptr
 * aliases and TInOut in the header build on these deleters.
 */
#include "LibraryHandles.h"

#include <cstring>

#include "AVCodecHlpr.h"
#include "AVFilterHlpr.h"
#include "AVFormatHlpr.h"
#include "AVUtilHlpr.h"
#include "MyUtilHlpr.h"
#include "SwResampleHlpr.h"
#include "SwScaleHlpr.h"

std::recursive_mutex& CodecOpenCloseLock() {
  // A function-local static is constructed once, on first call, even when threads call
  // concurrently.
  static std::recursive_mutex lock;
  return lock;
}

void TFrameFree::operator()(AVFrame* frame) const {
  if (AVUtilApi.av_frame_free) AVUtilApi.av_frame_free(&frame);
}

void TPacketFree::operator()(AVPacket* packet) const {
  if (AVCodecApi.av_packet_free) AVCodecApi.av_packet_free(&packet);
}

namespace {
// SVT-AV1 reports an error when it is closed before the end of its stream,
// and waits for ever when it never got a picture (a job that failed before
// its first): it gets a blank picture then, and the end of the stream;
// what it still makes is thrown away.
bool SendBlankPicture(AVCodecContext* context) {
  // The picture is freed on every return path by its TFramePtr, including after a successful send.
  const TFramePtr picture(AVUtilApi.av_frame_alloc());
  if (!picture) return false;
  picture->width = context->width;
  picture->height = context->height;
  picture->format = context->pix_fmt;
  // Alignment 0 lets the library choose the buffer alignment for the current CPU.
  if (AVUtilApi.av_frame_get_buffer(picture.get(), 0) < 0) return false;
  // Whole buffers, padding included, are zeroed; the loop stops at the first plane without a
  // buffer.
  for (int plane = 0; plane < AV_NUM_DATA_POINTERS && picture->buf[plane]; ++plane)
    std::memset(picture->buf[plane]->data, 0, picture->buf[plane]->size);
  return AVCodecApi.avcodec_send_frame(context, picture.get()) >= 0;
}

void EndSvtAv1Stream(AVCodecContext* context) {
  // Decoders, other codecs and contexts never opened are left untouched.
  if (!context->codec || std::strcmp(context->codec->name, "libsvtav1") != 0 ||
      !AVCodecApi.avcodec_is_open(context) || !AVCodecApi.av_codec_is_encoder(context->codec))
    return;
  // frame_number 0 means no picture was sent yet; when the blank one cannot be sent either, the
  // stream is not drained.
  if (context->frame_number == 0 && !SendBlankPicture(context)) return;
  const TPacketPtr packet(AVCodecApi.av_packet_alloc());
  // A null frame starts draining; the loop discards packets until receive reports no more output.
  if (!packet || AVCodecApi.avcodec_send_frame(context, nullptr) < 0) return;
  while (AVCodecApi.avcodec_receive_packet(context, packet.get()) >= 0)
    AVCodecApi.av_packet_unref(packet.get());
}
}  // namespace

void TCodecContextFree::operator()(AVCodecContext* context) const {
  if (!AVCodecApi.avcodec_free_context || !AVUtilApi.av_freep) return;
  // The draining runs before the lock is taken; only the frees below run under it.
  EndSvtAv1Stream(context);
  std::lock_guard lock(CodecOpenCloseLock());
  // The statistics text and the overrides are the project's allocations;
  // the library does not free the first and must not free either twice.
  AVUtilApi.av_freep(&context->stats_in);
  AVUtilApi.av_freep(&context->rc_override);
  // The count is cleared with the pointer, so nothing walks overrides that were just freed.
  context->rc_override_count = 0;
  AVCodecApi.avcodec_free_context(&context);
}

void TInputFormatClose::operator()(AVFormatContext* input) const {
  if (AVFormatApi.avformat_close_input) AVFormatApi.avformat_close_input(&input);
}

void TOutputFormatFree::operator()(AVFormatContext* output) const {
  if (!AVFormatApi.avformat_free_context) return;
  // AVFMT_NOFILE formats open no file of their own, so pb is closed only for formats that write
  // one.
  const bool writesFile = output->oformat && !(output->oformat->flags & AVFMT_NOFILE);
  // avio_closep also nulls pb before the context is freed.
  if (writesFile && output->pb) AVFormatApi.avio_closep(&output->pb);
  AVFormatApi.avformat_free_context(output);
}

void TFormatContextFree::operator()(AVFormatContext* context) const {
  if (AVFormatApi.avformat_free_context) AVFormatApi.avformat_free_context(context);
}

void TFilterGraphFree::operator()(AVFilterGraph* graph) const {
  if (AVFilterApi.avfilter_graph_free) AVFilterApi.avfilter_graph_free(&graph);
}

void TFilterInOutFree::operator()(AVFilterInOut* inout) const {
  if (AVFilterApi.avfilter_inout_free) AVFilterApi.avfilter_inout_free(&inout);
}

void TResamplerFree::operator()(SwrContext* context) const {
  if (SwResampleApi.swr_free) SwResampleApi.swr_free(&context);
}

void TScalerFree::operator()(SwsContext* context) const {
  if (SwScaleApi.sws_freeContext) SwScaleApi.sws_freeContext(context);
}

void TDictionaryFree::operator()(AVDictionary* dictionary) const {
  if (AVUtilApi.av_dict_free) AVUtilApi.av_dict_free(&dictionary);
}

void TBsfFree::operator()(AVBSFContext* context) const {
  if (AVCodecApi.av_bsf_free) AVCodecApi.av_bsf_free(&context);
}

void TSubtitleFree::operator()(AVSubtitle* subtitle) const {
  // avsubtitle_free releases the rectangles and texts but not the record, so delete follows; the
  // record must therefore come from new, and it is deleted even when the table is empty.
  if (AVCodecApi.avsubtitle_free) AVCodecApi.avsubtitle_free(subtitle);
  delete subtitle;
}

void TLibraryMemoryFree::operator()(void* memory) const {
  if (AVUtilApi.av_free) AVUtilApi.av_free(memory);
}

void TOptionBlockFree::operator()(void* object) const {
  if (!AVUtilApi.av_opt_free || !AVUtilApi.av_free) return;
  // av_opt_free releases the strings and dictionaries the options hold, not the block itself,
  // hence the av_free after it.
  AVUtilApi.av_opt_free(object);
  AVUtilApi.av_free(object);
}

void TFileClose::operator()(FILE* file) const {
  if (MyUtilApi.my_fclose) MyUtilApi.my_fclose(file);
}

TChannelLayout::~TChannelLayout() {
  // layout_ starts zeroed, so uninit also runs on a layout that was never filled.
  if (AVUtilApi.av_channel_layout_uninit) AVUtilApi.av_channel_layout_uninit(&layout_);
}
