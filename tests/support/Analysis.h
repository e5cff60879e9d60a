#pragma once

// Small, dependency-free signal analysis for tests: pitch, level, decay and spectra of
// rendered audio. Everything works on plain sample vectors so that tests which never link
// JUCE (the VST3 host tests) and tests inside the core library can share it.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>
#include <vector>

namespace kvelisto
{

namespace kvtest::analysis
{

constexpr double pi = 3.14159265358979323846;

//============================================================================== basics

inline std::size_t clampLength (std::size_t total, std::size_t start, std::size_t length)
{
    if (start >= total)
        return 0;
    return std::min (length, total - start);
}

/** Index of the first sample that is NaN or infinite, or x.size() when all are finite. */
inline std::size_t firstNonFinite (const std::vector<float>& x)
{
    for (std::size_t i = 0; i < x.size(); ++i)
        if (! std::isfinite (x[i]))
            return i;
    return x.size();
}

inline bool allFinite (const std::vector<float>& x) { return firstNonFinite (x) == x.size(); }

/** The largest change from one sample to the next in [start, end). */
inline double largestStep (const std::vector<float>& x, std::size_t start, std::size_t end)
{
    double worst = 0.0;
    for (auto i = std::max<std::size_t> (start, 1); i < std::min (end, x.size()); ++i)
        worst = std::max (worst, (double) std::abs (x[i] - x[i - 1]));
    return worst;
}

/** Largest magnitude (non-finite samples count as infinite). */
inline double peakAbs (const std::vector<float>& x, std::size_t start = 0,
                       std::size_t length = std::numeric_limits<std::size_t>::max())
{
    length = clampLength (x.size(), start, length);
    double peak = 0.0;
    for (std::size_t i = start; i < start + length; ++i)
    {
        if (! std::isfinite (x[i]))
            return std::numeric_limits<double>::infinity();
        peak = std::max (peak, (double) std::abs (x[i]));
    }
    return peak;
}

inline double rms (const std::vector<float>& x, std::size_t start = 0,
                   std::size_t length = std::numeric_limits<std::size_t>::max())
{
    length = clampLength (x.size(), start, length);
    if (length == 0)
        return 0.0;
    double sum = 0.0;
    for (std::size_t i = start; i < start + length; ++i)
        sum += (double) x[i] * (double) x[i];
    return std::sqrt (sum / (double) length);
}

/** Largest jump of a signal off its own course: |x[n] - 2 x[n-1] + x[n-2]|, how far a sample
    lies from the straight line through the two before it. A step (a click) shows at its full
    height, a smooth waveform hardly at all (a sine of amplitude A: A (2 pi f / rate)^2). */
inline double largestJump (const std::vector<float>& x, std::size_t start = 0,
                           std::size_t length = std::numeric_limits<std::size_t>::max())
{
    length = clampLength (x.size(), start, length);
    double jump = 0.0;
    for (std::size_t i = std::max<std::size_t> (start, 2); i < start + length; ++i)
        jump = std::max (jump, std::abs ((double) x[i] - 2.0 * (double) x[i - 1] + (double) x[i - 2]));
    return jump;
}

inline bool isExactlySilent (const std::vector<float>& x)
{
    return std::all_of (x.begin(), x.end(), [] (float s)
                        { return std::fpclassify (s) == FP_ZERO; });
}

inline double toDecibels (double gain) { return gain > 0.0 ? 20.0 * std::log10 (gain) : -400.0; }
inline double centsBetween (double frequency, double reference)
{
    return 1200.0 * std::log2 (frequency / reference);
}
inline double midiToHz (double note, double a4 = 440.0) { return a4 * std::pow (2.0, (note - 69.0) / 12.0); }

inline std::vector<float> slice (const std::vector<float>& x, std::size_t start, std::size_t length)
{
    length = clampLength (x.size(), start, length);
    return std::vector<float> (x.begin() + (std::ptrdiff_t) start, x.begin() + (std::ptrdiff_t) (start + length));
}

//============================================================================== filters

/** Two-pole band-pass (constant 0 dB peak gain), run in double precision. Used to isolate one
    partial before measuring its decay. */
inline std::vector<float> bandPass (const std::vector<float>& x, double sampleRate, double centre, double q)
{
    const double w0 = 2.0 * pi * centre / sampleRate;
    const double alpha = std::sin (w0) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    const double b0 = alpha / a0, b2 = -alpha / a0;
    const double a1 = -2.0 * std::cos (w0) / a0, a2 = (1.0 - alpha) / a0;

    std::vector<float> y (x.size());
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (std::size_t i = 0; i < x.size(); ++i)
    {
        const double in = x[i];
        const double out = b0 * in + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = in;
        y2 = y1;
        y1 = out;
        y[i] = (float) out;
    }
    return y;
}

/** The largest magnitude of the signal between its samples as well: four times oversampled
    with a windowed-sinc interpolator of 32 taps per phase (Kaiser, beta 8), as a true-peak meter
    reads it. Samples before the start and after the end count as zeros. */
inline double truePeak (const std::vector<float>& x)
{
    constexpr int factor = 4, half = 16;
    static const std::vector<double> taps = []
    {
        const auto besselI0 = [] (double v)
        {
            double sum = 1.0, term = 1.0;
            for (int k = 1; k < 40; ++k)
            {
                term *= (v / (2.0 * k)) * (v / (2.0 * k));
                sum += term;
            }
            return sum;
        };
        // taps[phase * 2 * half + j]: the weight of x[i + half - j] at the point phase/4 of a
        // sample past x[i].
        std::vector<double> t ((size_t) (factor * 2 * half));
        constexpr double beta = 8.0;
        for (int phase = 0; phase < factor; ++phase)
        {
            for (int j = 0; j < 2 * half; ++j)
            {
                const double d = (double) (j - half) + (double) phase / factor; // distance in samples
                const double sinc = std::abs (d) < 1.0e-12 ? 1.0 : std::sin (pi * d) / (pi * d);
                const double r = d / (double) half;
                const double window = std::abs (r) < 1.0 ? besselI0 (beta * std::sqrt (1.0 - r * r)) / besselI0 (beta) : 0.0;
                t[(size_t) (phase * 2 * half + j)] = sinc * window;
            }
        }
        return t;
    }();

    double peak = peakAbs (x);
    if (! std::isfinite (peak))
        return peak;
    const auto n = (std::ptrdiff_t) x.size();
    for (std::ptrdiff_t i = 0; i < n; ++i)
    {
        for (int phase = 1; phase < factor; ++phase)
        {
            double sum = 0.0;
            for (int j = 0; j < 2 * half; ++j)
            {
                const auto k = i + half - j;
                if (k >= 0 && k < n)
                    sum += taps[(size_t) (phase * 2 * half + j)] * x[(size_t) k];
            }
            peak = std::max (peak, std::abs (sum));
        }
    }
    return peak;
}

//============================================================================== FFT

inline std::size_t nextPowerOfTwo (std::size_t n)
{
    std::size_t p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

/** In-place iterative radix-2 FFT; a.size() must be a power of two. */
inline void fft (std::vector<std::complex<double>>& a, bool inverse = false)
{
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; ++i)
    {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap (a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1)
    {
        const double angle = 2.0 * pi / (double) len * (inverse ? 1.0 : -1.0);
        const std::complex<double> wlen (std::cos (angle), std::sin (angle));
        for (std::size_t i = 0; i < n; i += len)
        {
            std::complex<double> w (1.0);
            for (std::size_t k = 0; k < len / 2; ++k)
            {
                const auto u = a[i + k];
                const auto v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= wlen;
            }
        }
    }
    if (inverse)
        for (auto& v : a)
            v /= (double) n;
}

inline double hann (std::size_t i, std::size_t n)
{
    return n < 2 ? 1.0 : 0.5 - 0.5 * std::cos (2.0 * pi * (double) i / (double) (n - 1));
}

/** Magnitudes |X[k]| for k = 0 .. fftSize/2 of a Hann-windowed, zero-padded stretch.
    fftSize 0 picks four times the next power of two of the length. */
inline std::vector<double> magnitudeSpectrum (const std::vector<float>& x, std::size_t start, std::size_t length,
                                              std::size_t fftSize = 0)
{
    length = clampLength (x.size(), start, length);
    if (fftSize == 0)
        fftSize = nextPowerOfTwo (std::max<std::size_t> (length, 2)) * 4;
    std::vector<std::complex<double>> buf (fftSize);
    for (std::size_t i = 0; i < std::min (length, fftSize); ++i)
        buf[i] = (double) x[start + i] * hann (i, length);
    fft (buf);
    std::vector<double> mags (fftSize / 2 + 1);
    for (std::size_t k = 0; k < mags.size(); ++k)
        mags[k] = std::abs (buf[k]);
    return mags;
}

/** Energy (sum of |X|^2 over the bins) between two frequencies of a Hann-windowed stretch. */
inline double bandEnergy (const std::vector<float>& x, double sampleRate, double loHz, double hiHz,
                          std::size_t start = 0, std::size_t length = std::numeric_limits<std::size_t>::max())
{
    length = clampLength (x.size(), start, length);
    if (length < 2)
        return 0.0;
    const std::size_t n = nextPowerOfTwo (length) * 2;
    const auto mags = magnitudeSpectrum (x, start, length, n);
    double sum = 0.0;
    for (std::size_t k = 0; k < mags.size(); ++k)
    {
        const double f = (double) k * sampleRate / (double) n;
        if (f >= loHz && f <= hiHz)
            sum += mags[k] * mags[k];
    }
    return sum;
}

/** Spectral centroid (mean frequency, each bin weighed by its magnitude) of a Hann-windowed
    stretch, over the bins from loHz up to hiHz. */
inline double spectralCentroid (const std::vector<float>& x, double sampleRate, double loHz, double hiHz,
                                std::size_t start = 0, std::size_t length = std::numeric_limits<std::size_t>::max())
{
    length = clampLength (x.size(), start, length);
    if (length < 2)
        return 0.0;
    const std::size_t n = nextPowerOfTwo (length) * 2;
    const auto mags = magnitudeSpectrum (x, start, length, n);
    double weighted = 0.0, sum = 0.0;
    for (std::size_t k = 0; k < mags.size(); ++k)
    {
        const double f = (double) k * sampleRate / (double) n;
        if (f >= loHz && f <= hiHz)
        {
            weighted += f * mags[k];
            sum += mags[k];
        }
    }
    return sum > 0.0 ? weighted / sum : 0.0;
}

//============================================================================== pitch

/** Magnitude of the DTFT of an already windowed stretch at one frequency. */
inline double dtftMagnitude (const std::vector<double>& windowed, double sampleRate, double frequency)
{
    const double w = 2.0 * pi * frequency / sampleRate;
    // Rotating phasor, renormalised now and then so that rounding cannot drift.
    const std::complex<double> step (std::cos (w), -std::sin (w));
    std::complex<double> phasor (1.0, 0.0), sum (0.0, 0.0);
    for (std::size_t i = 0; i < windowed.size(); ++i)
    {
        sum += windowed[i] * phasor;
        phasor *= step;
        if ((i & 1023) == 1023)
            phasor /= std::abs (phasor);
    }
    return std::abs (sum);
}

struct SpectralPeak
{
    double frequency = 0.0; // Hz, 0 when nothing was found
    double magnitude = 0.0;
};

/** The strongest spectral peak between loHz and hiHz: a zero-padded FFT finds the bin, then a
    golden-section search on the windowed DTFT itself places the maximum. On a stationary or
    exponentially decaying sinusoid the result is limited by rounding, not by the bin width, so a
    0.5 s stretch of a plucked tone resolves far better than one cent. */
inline SpectralPeak strongestPeak (const std::vector<float>& x, double sampleRate, double loHz, double hiHz,
                                   std::size_t start = 0,
                                   std::size_t length = std::numeric_limits<std::size_t>::max())
{
    length = clampLength (x.size(), start, length);
    if (length < 16 || hiHz <= loHz)
        return {};

    const std::size_t n = std::min<std::size_t> (nextPowerOfTwo (length) * 4, std::size_t (1) << 22);
    const auto mags = magnitudeSpectrum (x, start, length, n);
    const double binHz = sampleRate / (double) n;

    std::size_t lo = (std::size_t) std::max (1.0, std::floor (loHz / binHz));
    std::size_t hi = (std::size_t) std::min ((double) mags.size() - 2.0, std::ceil (hiHz / binHz));
    if (hi <= lo)
        return {};

    std::size_t best = lo;
    for (std::size_t k = lo; k <= hi; ++k)
        if (mags[k] > mags[best])
            best = k;
    if (mags[best] <= 0.0)
        return {};

    std::vector<double> windowed (length);
    for (std::size_t i = 0; i < length; ++i)
        windowed[i] = (double) x[start + i] * hann (i, length);
    const auto mag = [&] (double f)
    { return dtftMagnitude (windowed, sampleRate, f); };

    // Golden-section search for the DTFT maximum within one bin either side.
    double a = ((double) best - 1.0) * binHz, b = ((double) best + 1.0) * binHz;
    const double g = (std::sqrt (5.0) - 1.0) / 2.0;
    double c = b - g * (b - a), d = a + g * (b - a);
    double fc = mag (c);
    double fd = mag (d);
    for (int it = 0; it < 40 && (b - a) > 1e-7 * std::max (1.0, a); ++it)
    {
        if (fc > fd)
        {
            b = d;
            d = c;
            fd = fc;
            c = b - g * (b - a);
            fc = mag (c);
        }
        else
        {
            a = c;
            c = d;
            fc = fd;
            d = a + g * (b - a);
            fd = mag (d);
        }
    }
    const double f = 0.5 * (a + b);
    return { f, mag (f) };
}

/** The partial nearest an expected frequency: the strongest peak within +-searchCents of it. */
inline double frequencyNear (const std::vector<float>& x, double sampleRate, double expectedHz, double searchCents = 50.0,
                             std::size_t start = 0, std::size_t length = std::numeric_limits<std::size_t>::max())
{
    const double r = std::pow (2.0, searchCents / 1200.0);
    return strongestPeak (x, sampleRate, expectedHz / r, expectedHz * r, start, length).frequency;
}

/** Cumulative mean normalised difference (YIN) over one stretch; returns the period in samples
    (fractional, parabolic refinement) or 0 when no dip goes below the threshold. The
    difference function is computed from FFT correlations, so long lags stay cheap. */
inline double yinPeriod (const std::vector<float>& x, std::size_t start, std::size_t window,
                         std::size_t minLag, std::size_t maxLag, double threshold, double* clarityOut = nullptr)
{
    if (clarityOut != nullptr)
        *clarityOut = 0.0;
    if (window < 8 || maxLag <= minLag + 2 || start + window + maxLag > x.size())
        return 0.0;

    const std::size_t total = window + maxLag;
    const std::size_t n = nextPowerOfTwo (total * 2);
    std::vector<std::complex<double>> a (n), b (n);
    for (std::size_t i = 0; i < total; ++i)
        a[i] = x[start + i];
    for (std::size_t i = 0; i < window; ++i)
        b[i] = x[start + i];
    fft (a);
    fft (b);
    for (std::size_t i = 0; i < n; ++i)
        a[i] *= std::conj (b[i]);
    fft (a, true); // a[tau] = sum_j x[j] x[j + tau], j < window

    std::vector<double> energy (total + 1, 0.0); // prefix sums of x^2
    for (std::size_t i = 0; i < total; ++i)
        energy[i + 1] = energy[i] + (double) x[start + i] * (double) x[start + i];

    std::vector<double> d (maxLag + 1, 0.0), cmnd (maxLag + 1, 1.0);
    const double e0 = energy[window];
    double running = 0.0;
    for (std::size_t tau = 1; tau <= maxLag; ++tau)
    {
        const double et = energy[tau + window] - energy[tau];
        d[tau] = std::max (0.0, e0 + et - 2.0 * a[tau].real());
        running += d[tau];
        cmnd[tau] = running > 0.0 ? d[tau] * (double) tau / running : 1.0;
    }

    std::size_t chosen = 0;
    for (std::size_t tau = std::max<std::size_t> (minLag, 2); tau < maxLag; ++tau)
    {
        if (cmnd[tau] < threshold)
        {
            while (tau + 1 < maxLag && cmnd[tau + 1] < cmnd[tau])
                ++tau;
            chosen = tau;
            break;
        }
    }
    if (chosen == 0)
        return 0.0;

    const double y0 = cmnd[chosen - 1], y1 = cmnd[chosen], y2 = cmnd[chosen + 1];
    const double denom = y0 - 2.0 * y1 + y2;
    const double shift = std::abs (denom) > 1e-12 ? 0.5 * (y0 - y2) / denom : 0.0;
    if (clarityOut != nullptr)
        *clarityOut = std::clamp (1.0 - y1, 0.0, 1.0);
    return (double) chosen + std::clamp (shift, -0.5, 0.5);
}

/** Pitch by autocorrelation (YIN): robust against strong upper partials, a few cents precise. */
inline double autocorrelationPitch (const std::vector<float>& x, double sampleRate, double minHz, double maxHz,
                                    std::size_t start = 0,
                                    std::size_t length = std::numeric_limits<std::size_t>::max())
{
    length = clampLength (x.size(), start, length);
    const std::size_t maxLag = (std::size_t) std::ceil (sampleRate / minHz) + 2;
    const std::size_t minLag = (std::size_t) std::max (2.0, std::floor (sampleRate / maxHz));
    if (length <= maxLag + 16)
        return 0.0;
    const std::size_t window = std::min (length - maxLag, std::max<std::size_t> (maxLag * 3, 4096));
    const double period = yinPeriod (x, start, window, minLag, maxLag, 0.15);
    return period > 0.0 ? sampleRate / period : 0.0;
}

/** Fundamental frequency: YIN finds which partial is the fundamental, the spectral peak within
    60 cents of it gives the precise value. Returns 0 when no pitch is found. */
inline double fundamental (const std::vector<float>& x, double sampleRate, double minHz = 20.0, double maxHz = 5000.0,
                           std::size_t start = 0, std::size_t length = std::numeric_limits<std::size_t>::max())
{
    const double coarse = autocorrelationPitch (x, sampleRate, minHz, maxHz, start, length);
    if (coarse <= 0.0)
        return 0.0;
    const double fine = frequencyNear (x, sampleRate, coarse, 60.0, start, length);
    return fine > 0.0 ? fine : coarse;
}

struct PitchFrame
{
    double time = 0.0;      // seconds, centre of the analysis frame
    double frequency = 0.0; // Hz, 0 where no pitch was found
    double clarity = 0.0;   // 0..1, 1 - the YIN dip
    double level = 0.0;     // RMS of the frame
};

/** Short-time pitch track (YIN per frame). frameSeconds should hold two periods of the lowest
    expected frequency; silent frames (RMS below minLevel) report 0 Hz. */
inline std::vector<PitchFrame> pitchTrack (const std::vector<float>& x, double sampleRate,
                                           double frameSeconds, double hopSeconds,
                                           double minHz, double maxHz, double minLevel = 1e-5)
{
    std::vector<PitchFrame> frames;
    const std::size_t window = (std::size_t) std::max (16.0, frameSeconds * sampleRate);
    const std::size_t hop = (std::size_t) std::max (1.0, hopSeconds * sampleRate);
    const std::size_t maxLag = (std::size_t) std::ceil (sampleRate / minHz) + 2;
    const std::size_t minLag = (std::size_t) std::max (2.0, std::floor (sampleRate / maxHz));
    for (std::size_t start = 0; start + window + maxLag <= x.size(); start += hop)
    {
        PitchFrame f;
        f.time = ((double) start + 0.5 * (double) window) / sampleRate;
        f.level = rms (x, start, window);
        if (f.level >= minLevel)
        {
            const double period = yinPeriod (x, start, window, minLag, maxLag, 0.2, &f.clarity);
            f.frequency = period > 0.0 ? sampleRate / period : 0.0;
        }
        frames.push_back (f);
    }
    return frames;
}

struct PitchPlateau
{
    double start = 0.0;     // seconds, centre of the first frame
    double end = 0.0;       // seconds, centre of the last frame
    double frequency = 0.0; // Hz, median of the frames
    std::size_t frames = 0;
};

/** Stretches of steady pitch in a track: consecutive voiced frames that stay within
    toleranceCents of the stretch's median. An unvoiced frame or a frame further away ends a
    stretch; stretches shorter than minSeconds (frames that straddle a change of pitch, octave
    slips of the tracker) are dropped. */
inline std::vector<PitchPlateau> pitchPlateaus (const std::vector<PitchFrame>& track, double toleranceCents,
                                                double minSeconds)
{
    std::vector<PitchPlateau> out;
    std::vector<double> members;
    double firstTime = 0.0, lastTime = 0.0;

    const auto median = [] (std::vector<double> v)
    {
        std::sort (v.begin(), v.end());
        const auto n = v.size();
        return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
    };
    const auto close = [&]
    {
        if (! members.empty() && lastTime - firstTime >= minSeconds)
            out.push_back ({ firstTime, lastTime, median (members), members.size() });
        members.clear();
    };

    for (const auto& f : track)
    {
        if (f.frequency <= 0.0)
        {
            close();
            continue;
        }
        if (! members.empty() && std::abs (centsBetween (f.frequency, median (members))) > toleranceCents)
            close();
        if (members.empty())
            firstTime = f.time;
        members.push_back (f.frequency);
        lastTime = f.time;
    }
    close();
    return out;
}

//============================================================================== level and decay

/** RMS over consecutive windows (one value per hop). */
inline std::vector<double> rmsEnvelope (const std::vector<float>& x, std::size_t window, std::size_t hop)
{
    std::vector<double> env;
    if (window == 0 || hop == 0)
        return env;
    for (std::size_t start = 0; start + window <= x.size(); start += hop)
        env.push_back (rms (x, start, window));
    return env;
}

/** Decay time to -60 dB from the slope of an RMS envelope in dB, fitted by least squares over the
    points after the maximum that lie between topDb and bottomDb below it. Returns NaN when fewer
    than 4 such points exist or the level does not fall. */
inline double t60FromEnvelope (const std::vector<double>& env, double hopSeconds,
                               double topDb = -3.0, double bottomDb = -33.0)
{
    if (env.empty())
        return std::numeric_limits<double>::quiet_NaN();
    const auto maxIt = std::max_element (env.begin(), env.end());
    const double maxDb = toDecibels (*maxIt);
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    int count = 0;
    for (auto it = maxIt; it != env.end(); ++it)
    {
        const double db = toDecibels (*it) - maxDb;
        if (db < bottomDb)
            break;
        if (db > topDb)
            continue;
        const double t = (double) (it - env.begin()) * hopSeconds;
        sx += t;
        sy += db;
        sxx += t * t;
        sxy += t * db;
        ++count;
    }
    if (count < 4)
        return std::numeric_limits<double>::quiet_NaN();
    const double slope = ((double) count * sxy - sx * sy) / ((double) count * sxx - sx * sx);
    if (! (slope < 0.0))
        return std::numeric_limits<double>::quiet_NaN();
    return -60.0 / slope;
}

/** T60 of a signal from its RMS slope (10 ms windows, 5 ms hop by default). */
inline double t60 (const std::vector<float>& x, double sampleRate, double topDb = -3.0, double bottomDb = -33.0,
                   double windowSeconds = 0.01)
{
    const auto window = (std::size_t) std::max (1.0, windowSeconds * sampleRate);
    const auto hop = std::max<std::size_t> (1, window / 2);
    return t60FromEnvelope (rmsEnvelope (x, window, hop), (double) hop / sampleRate, topDb, bottomDb);
}

} // namespace kvtest::analysis

} // namespace kvelisto
