/*
 * Collects the libavfilter functions the engine uses, covering graph building and the buffer
 * source and sink, into one table, AVFilterApi. The X-macro below produces its entries.
 */
#pragma once
// Entry table of libavfilter.so. Grows as the engine needs more of the library.
#include "LibBinding.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

// Each X(T, name) line names one function; append a line to make another one available.
#define TAVRELLE_AVFILTER_ENTRIES(X, T) \
  X(T, avfilter_get_by_name)            \
  X(T, avfilter_graph_alloc)            \
  X(T, avfilter_graph_free)             \
  X(T, avfilter_graph_create_filter)    \
  X(T, avfilter_graph_parse_ptr)        \
  X(T, avfilter_graph_config)           \
  X(T, avfilter_inout_alloc)            \
  X(T, avfilter_inout_free)             \
  X(T, av_buffersrc_add_frame_flags)    \
  X(T, av_buffersrc_close)              \
  X(T, av_buffersink_get_frame)         \
  X(T, avfilter_link)                   \
  X(T, av_buffersink_get_w)             \
  X(T, av_buffersink_get_h)             \
  X(T, av_buffersink_get_time_base)     \
  X(T, avfilter_graph_get_filter)       \
  X(T, av_buffersink_set_frame_size)

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// One entry per listed name, with deprecation warnings silenced around it.
struct TAVFilterEntries {
  TAVRELLE_AVFILTER_ENTRIES(TAVRELLE_DECLARE_ENTRY, _)
};
#pragma GCC diagnostic pop

extern TAVFilterEntries AVFilterApi;

namespace AVFilterHlpr {
// Gives the TLibBinding for libavfilter.
TLibBinding& Unit();
}
