#include "voice/StringCrosstalk.h"

#include <algorithm>
#include <cmath>

namespace kvelisto
{

namespace
{
// Runs the crosstalk low-pass of `lanes` strings side by side (independent chains keep the
// processor busy) and adds each string's low-passed signal, times its weight, to out, string
// after string: every output sample is the same sum however the strings are grouped.
template <size_t lanes>
void lowPassAndMix (const float* const* x, float* state, const float* weight, float* out, int length, float g) noexcept
{
    float y[lanes], w[lanes];

    for (size_t l = 0; l < lanes; ++l)
    {
        y[l] = state[l];
        w[l] = weight[l];
    }

    for (int i = 0; i < length; ++i)
    {
        float total = out[i];

        for (size_t l = 0; l < lanes; ++l)
        {
            y[l] = x[l][i] * g + (1.0f - g) * y[l];
            total += w[l] * y[l];
        }

        out[i] = total;
    }

    for (size_t l = 0; l < lanes; ++l)
        state[l] = y[l];
}
} // namespace

void StringCrosstalk::prepare (double sampleRate, int maxBlockSize)
{
    coefficient = 1.0f - std::exp (-12566.371f / (float) sampleRate);
    lowPass.fill (0.0f);
    sum.assign ((size_t) std::max (1, maxBlockSize), 0.0f);
}

bool StringCrosstalk::apply (float* out, int numSamples, float amount, const HarpSynthesiser& synth,
                             const VoiceBuffers& buffers, int numBuffers) noexcept
{
    const float c = amount;
    if (! (c > 0.0001f))
    {
        lowPass.fill (0.0f);
        return false;
    }

    const int n = std::min (synth.getNumVoices(), numBuffers);

    // A voice that did not play this block left its cleared buffer untouched, and a filter at
    // rest fed nothing stays at rest: with every string so, there is nothing to add.
    const auto atRest = [&] (int v)
    {
        const auto* vb = buffers[(size_t) v];
        return vb == nullptr || (juce::exactlyEqual (lowPass[(size_t) v], 0.0f) && vb->hasBeenCleared());
    };
    bool anyMoving = false;
    for (int v = 0; v < n; ++v)
        anyMoving = anyMoving || ! atRest (v);
    if (! anyMoving)
        return false;

    // The pairs follow the notes the voices play sample by sample: the block runs in spans
    // between the samples where a voice took up or gave up a note, so that where the host's
    // blocks end changes nothing.
    std::array<int, maxStrings> notes {};
    for (int v = 0; v < n; ++v)
        notes[(size_t) v] = synth.noteAtBlockStart (v);

    const auto* changes = synth.getNoteChanges();
    const int numChanges = synth.getNumNoteChanges();

    // The strings' shares are summed apart, string after string, and added to the output once:
    // small values summed among themselves keep their precision.
    const int length = std::min (numSamples, (int) sum.size());
    float* const shares = sum.data();
    std::fill (shares, shares + length, 0.0f);

    for (int start = 0, k = 0; start < length;)
    {
        for (; k < numChanges && changes[k].sample <= start; ++k)
            if (changes[k].voice >= 0 && changes[k].voice < n)
                notes[(size_t) changes[k].voice] = changes[k].note;

        const int end = k < numChanges ? std::min (length, changes[k].sample) : length;
        mix (notes, c, shares + start, start, end - start, n, buffers);
        start = end;
    }

    juce::FloatVectorOperations::add (out, shares, length);
    return true;
}

void StringCrosstalk::mix (const std::array<int, maxStrings>& notes, float c, float* out, int start, int length, int n,
                           const VoiceBuffers& buffers) noexcept
{
    // The filter is linear, so the sum over neighbouring pairs of k * (lowpass A + lowpass B) is
    // the sum over strings of lowpass(string) times the summed weights of the pairs it is in:
    // one filter per string however many neighbours it has.
    std::array<float, maxStrings> weight {};
    for (int a = 0; a < n; ++a)
    {
        for (int b = a + 1; b < n; ++b)
        {
            if (notes[(size_t) a] < 0 || notes[(size_t) b] < 0)
                continue;

            const int d = std::abs (notes[(size_t) a] - notes[(size_t) b]);
            if ((d != 1 && d != 2) || buffers[(size_t) a] == nullptr || buffers[(size_t) b] == nullptr)
                continue;

            const float k = c * (d == 1 ? 1.0f : 0.5f) * 0.05f;
            weight[(size_t) a] += k;
            weight[(size_t) b] += k;
        }
    }

    // Every string's filter moves on through this span, coupled or not, so its state never
    // depends on where the host cut the blocks. A string at rest with a silent buffer stays at
    // rest and is skipped (it would add exactly nothing).
    constexpr size_t groupSize = 8;
    const float* inputs[groupSize] {};
    int members[groupSize] {};
    float states[groupSize] {}, weights[groupSize] {};
    size_t grouped = 0;
    const float g = coefficient;

    const auto flush = [&]
    {
        if (grouped == groupSize)
            lowPassAndMix<groupSize> (inputs, states, weights, out, length, g);
        else
            for (size_t m = 0; m < grouped; ++m)
                lowPassAndMix<1> (inputs + m, states + m, weights + m, out, length, g);

        for (size_t m = 0; m < grouped; ++m)
            lowPass[(size_t) members[m]] = states[m];

        grouped = 0;
    };

    for (int v = 0; v < n; ++v)
    {
        const auto* vb = buffers[(size_t) v];
        if (vb == nullptr)
            continue;

        const int available = std::min (length, vb->getNumSamples() - start);
        if (available <= 0)
            continue;

        const auto* x = vb->getReadPointer (0, start);
        if (juce::exactlyEqual (lowPass[(size_t) v], 0.0f)
            && (vb->hasBeenCleared() || juce::FloatVectorOperations::findMinAndMax (x, available) == juce::Range<float>()))
            continue;

        if (available < length)
        {
            flush();
            lowPassAndMix<1> (&x, &lowPass[(size_t) v], &weight[(size_t) v], out, available, g);
            continue;
        }

        inputs[grouped] = x;
        members[grouped] = v;
        states[grouped] = lowPass[(size_t) v];
        weights[grouped] = weight[(size_t) v];

        if (++grouped == groupSize)
            flush();
    }

    flush();
}

} // namespace kvelisto
