/*
 * Collects the libavutil functions the engine uses into one table, AVUtilApi. They cover logging,
 * dictionaries, frames and their buffers, channel layouts, options, parsing, pixel and sample
 * formats, and memory. The many headers give callers the types and constants these functions work
 * with, such as AVFrame, AVDictionary and AV_LOG_QUIET. They are included with C linkage. As in
 * the other tables, the X-macro below is expanded once, with TAVRELLE_DECLARE_ENTRY, into the
 * members of TAVUtilEntries.
 */
#pragma once
// Entry table of libavutil.so. Grows as the engine needs more of the library.
#include "LibBinding.h"

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/base64.h>
#include <libavutil/dict.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
#include <libavutil/time.h>
}

// Each X(T, name) line names one libavutil function. A function is made available by appending its
// line here, and nothing else in this header needs to change.
#define TAVRELLE_AVUTIL_ENTRIES(X, T) \
  X(T, av_log_set_callback)           \
  X(T, av_color_primaries_name)       \
  X(T, av_color_transfer_name)        \
  X(T, av_color_space_name)           \
  X(T, av_color_range_name)           \
  X(T, av_log_get_level)              \
  X(T, av_log_set_level)              \
  X(T, av_log)                        \
  X(T, av_rescale_q)                  \
  X(T, av_dict_get)                   \
  X(T, av_dict_set)                   \
  X(T, av_dict_free)                  \
  X(T, av_strerror)                   \
  X(T, av_frame_alloc)                \
  X(T, av_frame_get_side_data)        \
  X(T, av_base64_encode)              \
  X(T, av_frame_free)                 \
  X(T, av_frame_get_buffer)           \
  X(T, av_frame_make_writable)        \
  X(T, av_frame_is_writable)          \
  X(T, av_channel_layout_default)     \
  X(T, av_channel_layout_copy)        \
  X(T, av_channel_layout_from_string) \
  X(T, av_channel_layout_compare)     \
  X(T, av_display_rotation_set)       \
  X(T, av_display_matrix_flip)        \
  X(T, av_log_default_callback)       \
  X(T, av_opt_find)                   \
  X(T, av_opt_set)                    \
  X(T, av_opt_get)                    \
  X(T, av_opt_get_int)                \
  X(T, av_opt_next)                   \
  X(T, av_opt_free)                   \
  X(T, av_free)                       \
  X(T, av_mallocz)                    \
  X(T, av_parse_time)                 \
  X(T, av_parse_video_rate)           \
  X(T, av_parse_video_size)           \
  X(T, av_get_pix_fmt)                \
  X(T, av_get_pix_fmt_string)         \
  X(T, av_get_sample_fmt)             \
  X(T, av_get_sample_fmt_string)      \
  X(T, av_pix_fmt_desc_get)           \
  X(T, av_display_rotation_get)       \
  X(T, av_frame_remove_side_data)     \
  X(T, av_find_best_pix_fmt_of_2)     \
  X(T, av_get_sample_fmt_name)        \
  X(T, av_gettime)                    \
  X(T, av_get_bytes_per_sample)       \
  X(T, av_get_packed_sample_fmt)      \
  X(T, av_sample_fmt_is_planar)       \
  X(T, av_get_picture_type_char)      \
  X(T, av_frame_ref)                  \
  X(T, av_frame_unref)                \
  X(T, av_malloc)                     \
  X(T, av_freep)                      \
  X(T, av_channel_layout_uninit)      \
  X(T, av_frame_copy_props)           \
  X(T, av_image_copy)                 \
  X(T, av_image_get_buffer_size)      \
  X(T, av_d2q)                        \
  X(T, av_get_pix_fmt_name)           \
  X(T, av_dict_copy)                  \
  X(T, av_frame_move_ref)             \
  X(T, av_strdup)                     \
  X(T, av_opt_set_bin)                \
  X(T, av_channel_layout_describe)    \
  X(T, av_samples_copy)               \
  X(T, av_samples_set_silence)

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// One entry per name in the list above. The deprecation warning is silenced so that any listed
// function the headers mark deprecated compiles without noise.
struct TAVUtilEntries {
  TAVRELLE_AVUTIL_ENTRIES(TAVRELLE_DECLARE_ENTRY, _)
};
#pragma GCC diagnostic pop

// The single table shared by all code that calls libavutil. For example, the benchmark silences
// logging through AVUtilApi.av_log_set_level and allocates frames through
// AVUtilApi.av_frame_alloc.
extern TAVUtilEntries AVUtilApi;

namespace AVUtilHlpr {
// Gives the TLibBinding for libavutil.
TLibBinding& Unit();
}
