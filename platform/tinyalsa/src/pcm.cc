/*
 * pcm.cc - PCM devices of the small tinyalsa interface over alsa-lib: open
 * with the caller's hardware and software parameters, byte-counted reads and
 * writes that recover from xruns, the device's parameter ranges, and the
 * optional real-time pacing of writes for outputs that are files.
 */
#include "tinyalsa/asoundlib.h"
#include "write_pacer.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

namespace {

using pcm_sim::WritePacer;
using pcm_sim::pacing_requested;

// Anything but these three formats becomes UNKNOWN, which setup() reports with a text of its own
// before it asks the device for parameters.
snd_pcm_format_t alsa_format(pcm_format format)
{
    switch (format) {
    case PCM_FORMAT_S16_LE:
        return SND_PCM_FORMAT_S16_LE;
    case PCM_FORMAT_S24_3LE:
        return SND_PCM_FORMAT_S24_3LE;
    case PCM_FORMAT_S32_LE:
        return SND_PCM_FORMAT_S32_LE;
    default:
        return SND_PCM_FORMAT_UNKNOWN;
    }
}

// The "hw:" prefix addresses the device without alsa-lib's converting plugins, so format, rate and
// channel count must be ones the hardware takes. Card 1, device 0 gives "hw:1,0".
std::string device_name(unsigned card, unsigned device)
{
    return "hw:" + std::to_string(card) + "," + std::to_string(device);
}

// Deleters for alsa-lib's parameter blocks, so that each early return in setup() and the deletion
// of a pcm_params give the block back.
struct HwParamsFree {
    void operator()(snd_pcm_hw_params_t *p) const { snd_pcm_hw_params_free(p); }
};
struct SwParamsFree {
    void operator()(snd_pcm_sw_params_t *p) const { snd_pcm_sw_params_free(p); }
};
using HwParams = std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree>;
using SwParams = std::unique_ptr<snd_pcm_sw_params_t, SwParamsFree>;

// An empty pointer means that the allocation failed. The block describes no device until
// snd_pcm_hw_params_any has filled it.
HwParams new_hw_params()
{
    snd_pcm_hw_params_t *p = nullptr;
    if (snd_pcm_hw_params_malloc(&p) < 0)
        return nullptr;
    return HwParams(p);
}

} // namespace

// One stream. The object outlives a failed open: handle is then null and error holds the reason,
// so the caller can still ask for the text and must still close it.
struct pcm {
    snd_pcm_t *handle = nullptr;
    unsigned int flags = 0;
    // Starts as a copy of the caller's request; setup() then replaces period_size and period_count
    // with what the device accepted.
    pcm_config config{};
    // Stays 0 until setup() has succeeded. transfer() divides by it, which is why pcm_write and
    // pcm_read test pcm_is_ready first.
    unsigned int frame_bytes = 0;
    unsigned int xruns = 0;
    std::string error;
    bool pace = false;
    WritePacer pacer;

    /* Records the failure as "what: reason" and gives the code back. */
    int fail(const char *what, int code)
    {
        error = std::string(what) + ": " + snd_strerror(code);
        return code;
    }
    // Direction is one flag: a stream opened without PCM_IN plays.
    bool output() const { return (flags & PCM_IN) == 0; }
    int setup();
    int recover(int code);
};

/* Hardware, then software parameters, then prepare: 0 or a negative code. */
int pcm::setup()
{
    snd_pcm_format_t format = alsa_format(config.format);
    if (format == SND_PCM_FORMAT_UNKNOWN) {
        error = "unsupported sample format " + std::to_string(static_cast<int>(config.format));
        return -EINVAL;
    }
    HwParams hw = new_hw_params();
    if (!hw)
        return fail("cannot allocate hardware parameters", -ENOMEM);
    // Starts from every configuration the device offers. Each set call below narrows what the
    // earlier ones left, so the exact demands (access, format, channels, rate) come before the
    // period values, which may be rounded.
    int err = snd_pcm_hw_params_any(handle, hw.get());
    if (err < 0)
        return fail("cannot read hardware parameters", err);
    // With resampling off, a rate the hardware cannot run makes snd_pcm_hw_params_set_rate fail
    // instead of being converted in software.
    if ((err = snd_pcm_hw_params_set_rate_resample(handle, hw.get(), 0)) < 0)
        return fail("cannot disable resampling", err);
    if ((err = snd_pcm_hw_params_set_access(handle, hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
        return fail("cannot set interleaved access", err);
    if ((err = snd_pcm_hw_params_set_format(handle, hw.get(), format)) < 0)
        return fail("cannot set sample format", err);
    if ((err = snd_pcm_hw_params_set_channels(handle, hw.get(), config.channels)) < 0)
        return fail("cannot set channel count", err);
    if ((err = snd_pcm_hw_params_set_rate(handle, hw.get(), config.rate, 0)) < 0)
        return fail("cannot set sample rate", err);
    // The "near" calls write the value they chose back into their argument, so local variables
    // carry the request in and the accepted value out.
    snd_pcm_uframes_t period = config.period_size;
    int dir = 0;
    if ((err = snd_pcm_hw_params_set_period_size_near(handle, hw.get(), &period, &dir)) < 0)
        return fail("cannot set period size", err);
    unsigned int periods = config.period_count;
    // The call above may have left a rounding direction in dir; it is cleared so that it does not
    // steer the choice of the period count.
    dir = 0;
    if ((err = snd_pcm_hw_params_set_periods_near(handle, hw.get(), &periods, &dir)) < 0)
        return fail("cannot set period count", err);
    if ((err = snd_pcm_hw_params(handle, hw.get())) < 0)
        return fail("cannot set hardware parameters", err);
    /* The device may have rounded: keep what it took. */
    config.period_size = static_cast<unsigned int>(period);
    config.period_count = periods;
    // The buffer in frames, from the accepted values: 4 periods of 1024 frames make 4096.
    snd_pcm_uframes_t buffer = static_cast<snd_pcm_uframes_t>(period) * periods;

    snd_pcm_sw_params_t *sw_raw = nullptr;
    if (snd_pcm_sw_params_malloc(&sw_raw) < 0)
        return fail("cannot allocate software parameters", -ENOMEM);
    SwParams sw(sw_raw);
    // Begins with the stream's present settings, so whatever is not set below keeps its value.
    // This needs the hardware parameters to be installed already.
    if ((err = snd_pcm_sw_params_current(handle, sw.get())) < 0)
        return fail("cannot read software parameters", err);
    // A zero in the configuration asks for a default: start once one period is queued, stop when
    // the whole buffer has run out, wake when one period is free. For 4 periods of 1024 frames
    // that is 1024, 4096 and 1024.
    snd_pcm_uframes_t start = config.start_threshold ? config.start_threshold : period;
    snd_pcm_uframes_t stop = config.stop_threshold ? config.stop_threshold : buffer;
    snd_pcm_uframes_t avail = config.avail_min ? config.avail_min : period;
    if ((err = snd_pcm_sw_params_set_start_threshold(handle, sw.get(), start)) < 0)
        return fail("cannot set start threshold", err);
    if ((err = snd_pcm_sw_params_set_stop_threshold(handle, sw.get(), stop)) < 0)
        return fail("cannot set stop threshold", err);
    if ((err = snd_pcm_sw_params_set_avail_min(handle, sw.get(), avail)) < 0)
        return fail("cannot set wake-up level", err);
    // Silence filling concerns playback, so capture streams skip it. Here a zero is passed on as
    // it is and does not select a default.
    if (output()) {
        if ((err = snd_pcm_sw_params_set_silence_threshold(handle, sw.get(),
                                                           config.silence_threshold)) < 0)
            return fail("cannot set silence threshold", err);
        if ((err = snd_pcm_sw_params_set_silence_size(handle, sw.get(), config.silence_size)) < 0)
            return fail("cannot set silence size", err);
    }
    if ((err = snd_pcm_sw_params(handle, sw.get())) < 0)
        return fail("cannot set software parameters", err);
    if ((err = snd_pcm_prepare(handle)) < 0)
        return fail("cannot prepare", err);

    // Physical width counts the bits a sample takes in memory. Stereo S16_LE gives 16 / 8 * 2 = 4
    // bytes a frame, stereo S24_3LE 6 and stereo S32_LE 8.
    frame_bytes = static_cast<unsigned int>(snd_pcm_format_physical_width(format) / 8) *
                  config.channels;
    // Must follow the rounding above, because the pacer is given the buffer the device really has.
    if (pace && output())
        pacer.configure(config.rate, buffer);
    return 0;
}

/* After a failed transfer: 0 when the stream can go on. */
int pcm::recover(int code)
{
    // -EPIPE is an xrun: the stream has stopped and takes no more frames until it is prepared
    // again. The 0 returned here makes transfer() repeat the call that failed.
    if (code == -EPIPE) {
        xruns++;
        int err = snd_pcm_prepare(handle);
        return err < 0 ? fail("cannot recover from xrun", err) : 0;
    }
    // -ESTRPIPE means the device was suspended. Resuming answers -EAGAIN while the hardware is
    // still waking, so it is tried again every 10 ms; if it ends in another error, preparing
    // restarts the stream instead.
    if (code == -ESTRPIPE) {
        int err;
        const timespec pause{0, 10000000};
        while ((err = snd_pcm_resume(handle)) == -EAGAIN)
            nanosleep(&pause, nullptr);
        if (err < 0)
            err = snd_pcm_prepare(handle);
        return err < 0 ? fail("cannot resume", err) : 0;
    }
    // Other codes are passed on without a retry, with a text that fits the stream's direction.
    return fail(output() ? "cannot write" : "cannot read", code);
}

namespace {

/* The whole frames of count bytes at p through the stream by io
 * (snd_pcm_writei or snd_pcm_readi), going on after an xrun or a suspend:
 * 0, or the error. */
template <typename Byte, typename Io>
int transfer(struct pcm *pcm, Byte *p, unsigned int count, Io io, const char *failed)
{
    // The division drops an incomplete last frame: 1026 bytes at 4 bytes a frame are 256 frames,
    // and the 2 bytes left over are not transferred.
    snd_pcm_uframes_t left = count / pcm->frame_bytes;
    while (left > 0) {
        snd_pcm_sframes_t n = io(pcm->handle, p, left);
        if (n < 0) {
            // A non-blocking stream that has no room or no data yet hands -EAGAIN to the caller.
            // It is tested before recover(), so the loop does not spin.
            if (n == -EAGAIN)
                return pcm->fail(failed, -EAGAIN);
            int err = pcm->recover(static_cast<int>(n));
            if (err < 0)
                return err;
            // p and left are unchanged here, so the same frames are offered again.
            continue;
        }
        // alsa-lib may take fewer frames than offered; p moves on by what was taken and the loop
        // sends the rest.
        p += static_cast<size_t>(n) * pcm->frame_bytes;
        left -= static_cast<snd_pcm_uframes_t>(n);
    }
    return 0;
}

} // namespace

extern "C" {

// Null means out of memory. Every other failure returns an object that is not ready, so callers
// test pcm_is_ready, read pcm_get_error and then call pcm_close.
struct pcm *pcm_open(unsigned int card, unsigned int device, unsigned int flags,
                     const struct pcm_config *config)
{
    auto *p = new (std::nothrow) pcm();
    if (!p)
        return nullptr;
    p->flags = flags;
    if (!config) {
        p->error = "no configuration";
        return p;
    }
    p->config = *config;
    p->pace = pacing_requested();
    std::string name = device_name(card, device);
    int mode = (flags & PCM_NONBLOCK) ? SND_PCM_NONBLOCK : 0;
    int err = snd_pcm_open(&p->handle, name.c_str(),
                           p->output() ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE, mode);
    if (err < 0) {
        // A null handle is the mark of a failed open that pcm_is_ready and pcm_close rely on.
        p->handle = nullptr;
        p->fail(("cannot open " + name).c_str(), err);
        return p;
    }
    // setup() has already stored its reason in error, so just the device is closed and the object
    // is kept to carry the text.
    if (p->setup() < 0) {
        snd_pcm_close(p->handle);
        p->handle = nullptr;
    }
    return p;
}

// Also takes a pcm whose open failed. The text handed out by pcm_get_error belongs to the object
// and dies with it.
int pcm_close(struct pcm *pcm)
{
    if (!pcm)
        return -EINVAL;
    if (pcm->handle)
        snd_pcm_close(pcm->handle);
    delete pcm;
    return 0;
}

int pcm_is_ready(const struct pcm *pcm)
{
    return pcm && pcm->handle ? 1 : 0;
}

// The pointer leads into the pcm's own string: it holds until the next recorded failure or
// pcm_close. A later successful transfer does not clear the text.
const char *pcm_get_error(const struct pcm *pcm)
{
    return pcm ? pcm->error.c_str() : "no pcm";
}

int pcm_write(struct pcm *pcm, const void *data, unsigned int count)
{
    // Null data is accepted together with a count of 0; the call then moves nothing and returns 0.
    if (!pcm_is_ready(pcm) || !pcm->output() || (!data && count))
        return -EINVAL;
    int rc = transfer(pcm, static_cast<const unsigned char *>(data), count, snd_pcm_writei,
                      "cannot write");
    // Pacing follows a complete write and counts whole frames, the unit in which the pacer was
    // given the buffer size.
    if (rc == 0 && pcm->pace)
        pcm->pacer.after_write(count / pcm->frame_bytes);
    return rc;
}

int pcm_read(struct pcm *pcm, void *data, unsigned int count)
{
    if (!pcm_is_ready(pcm) || pcm->output() || (!data && count))
        return -EINVAL;
    return transfer(pcm, static_cast<unsigned char *>(data), count, snd_pcm_readi, "cannot read");
}

} // extern "C"

/* ---- parameter ranges ----------------------------------------------------- */

struct pcm_params {
    // The device's configuration space, owned here, so it can be queried after the device is
    // closed.
    HwParams hw;
    // Both widths stay 0 when no format with a usable width was found.
    unsigned int bits_min = 0;
    unsigned int bits_max = 0;
};

extern "C" {

struct pcm_params *pcm_params_get(unsigned int card, unsigned int device, unsigned int flags)
{
    std::string name = device_name(card, device);
    snd_pcm_t *handle = nullptr;
    snd_pcm_stream_t stream = (flags & PCM_IN) ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
    // Opened non-blocking so that a device in use makes the query fail at once instead of waiting
    // for it.
    if (snd_pcm_open(&handle, name.c_str(), stream, SND_PCM_NONBLOCK) < 0)
        return nullptr;
    auto *params = new (std::nothrow) pcm_params();
    if (params)
        params->hw = new_hw_params();
    if (!params || !params->hw || snd_pcm_hw_params_any(handle, params->hw.get()) < 0) {
        delete params;
        snd_pcm_close(handle);
        return nullptr;
    }
    // The ranges now live in params->hw, so the device is given back before the formats are
    // examined.
    snd_pcm_close(handle);
    /* Sample bits as the kernel counts them: the physical width of each
     * format the device takes. */
    snd_pcm_format_mask_t *mask = nullptr;
    // A failed allocation of the mask is not fatal: the other ranges remain usable and both widths
    // report 0.
    if (snd_pcm_format_mask_malloc(&mask) == 0) {
        snd_pcm_hw_params_get_format_mask(params->hw.get(), mask);
        for (int f = 0; f <= SND_PCM_FORMAT_LAST; f++) {
            auto fmt = static_cast<snd_pcm_format_t>(f);
            if (!snd_pcm_format_mask_test(mask, fmt))
                continue;
            int w = snd_pcm_format_physical_width(fmt);
            if (w <= 0)
                continue;
            auto uw = static_cast<unsigned int>(w);
            // Zero stands for "none yet" in bits_min. A device taking S16_LE and S24_3LE ends with
            // 16 and 24; S24_LE would count as 32, since it is stored in 32 bits.
            if (params->bits_min == 0 || uw < params->bits_min)
                params->bits_min = uw;
            if (uw > params->bits_max)
                params->bits_max = uw;
        }
        snd_pcm_format_mask_free(mask);
    }
    return params;
}

void pcm_params_free(struct pcm_params *params)
{
    delete params;
}

// Common lookup behind the min and max getters. A null record, a failed query and an unknown
// parameter all give 0. The rounding direction alsa-lib reports in dir is not passed on.
static unsigned int param_limit(const struct pcm_params *params, enum pcm_param param, bool max)
{
    if (!params || !params->hw)
        return 0;
    const snd_pcm_hw_params_t *hw = params->hw.get();
    unsigned int u = 0;
    snd_pcm_uframes_t f = 0;
    int dir = 0;
    int err = 0;
    switch (param) {
    case PCM_PARAM_SAMPLE_BITS:
        return max ? params->bits_max : params->bits_min;
    case PCM_PARAM_CHANNELS:
        err = max ? snd_pcm_hw_params_get_channels_max(hw, &u)
                  : snd_pcm_hw_params_get_channels_min(hw, &u);
        return err < 0 ? 0 : u;
    case PCM_PARAM_RATE:
        err = max ? snd_pcm_hw_params_get_rate_max(hw, &u, &dir)
                  : snd_pcm_hw_params_get_rate_min(hw, &u, &dir);
        return err < 0 ? 0 : u;
    case PCM_PARAM_PERIOD_TIME:
        err = max ? snd_pcm_hw_params_get_period_time_max(hw, &u, &dir)
                  : snd_pcm_hw_params_get_period_time_min(hw, &u, &dir);
        return err < 0 ? 0 : u;
    case PCM_PARAM_PERIOD_SIZE:
        err = max ? snd_pcm_hw_params_get_period_size_max(hw, &f, &dir)
                  : snd_pcm_hw_params_get_period_size_min(hw, &f, &dir);
        // Frame counts are unsigned long in alsa-lib; a larger value is held at 0xffffffff instead
        // of losing its high bits in the conversion.
        return err < 0 ? 0 : static_cast<unsigned int>(f > 0xffffffffu ? 0xffffffffu : f);
    case PCM_PARAM_PERIODS:
        err = max ? snd_pcm_hw_params_get_periods_max(hw, &u, &dir)
                  : snd_pcm_hw_params_get_periods_min(hw, &u, &dir);
        return err < 0 ? 0 : u;
    case PCM_PARAM_BUFFER_TIME:
        err = max ? snd_pcm_hw_params_get_buffer_time_max(hw, &u, &dir)
                  : snd_pcm_hw_params_get_buffer_time_min(hw, &u, &dir);
        return err < 0 ? 0 : u;
    case PCM_PARAM_BUFFER_SIZE:
        err = max ? snd_pcm_hw_params_get_buffer_size_max(hw, &f)
                  : snd_pcm_hw_params_get_buffer_size_min(hw, &f);
        return err < 0 ? 0 : static_cast<unsigned int>(f > 0xffffffffu ? 0xffffffffu : f);
    }
    return 0;
}

unsigned int pcm_params_get_min(const struct pcm_params *params, enum pcm_param param)
{
    return param_limit(params, param, false);
}

unsigned int pcm_params_get_max(const struct pcm_params *params, enum pcm_param param)
{
    return param_limit(params, param, true);
}

} // extern "C"
