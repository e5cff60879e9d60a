#pragma once

// The instrument's 68 parameters as a host must see them, in host order: id, display name,
// type, range, default and unit label, and every choice list. The host-path tests compare
// what the VST3 wrapper reports against this table, the processor tests the layout itself,
// and the page tests (tests/web/lib/params.mjs) what the relays send.

#include <juce_core/juce_core.h>

#include <cmath>
#include <deque>
#include <string>
#include <vector>

namespace kvelisto
{

namespace kvtest
{

enum class ParamKind
{
    floating,
    choice,
    toggle
};

struct ExpectedParameter
{
    const char* id;
    const char* name;
    ParamKind kind;
    float start, end, interval, skew; // floats
    float defaultValue;               // plain (choices: the index, toggles: 0 or 1)
    const char* label;
    std::vector<std::string> choices; // choices only

    /** The normalised default, as JUCE's ranges compute it. */
    double normalisedDefault() const
    {
        switch (kind)
        {
            case ParamKind::floating:
            {
                const double proportion = ((double) defaultValue - start) / ((double) end - start);
                return std::pow (proportion, (double) skew); // exactly the proportion when the skew is 1
            }
            // clang-format off
            case ParamKind::choice:  return (double) defaultValue / (double) (choices.size() - 1);
            case ParamKind::toggle:  return defaultValue;
                // clang-format on
        }
        return 0.0;
    }

    /** Plain value -> normalised, for floats (interval snapping is the plug-in's business). */
    double toNormalised (double plain) const
    {
        if (kind == ParamKind::choice)
            return plain / (double) (choices.size() - 1);
        if (kind == ParamKind::toggle)
            return plain;
        const double proportion = std::min (1.0, std::max (0.0, (plain - start) / ((double) end - start)));
        return std::pow (proportion, (double) skew); // exactly the proportion when the skew is 1
    }
};

namespace detail
{
// The table's texts, which the rows point into for as long as the tests run.
inline std::deque<std::string>& rowTexts()
{
    static std::deque<std::string> texts;
    return texts;
}

inline const char* keep (const juce::var& text)
{
    return rowTexts().emplace_back (text.toString().toStdString()).c_str();
}

inline std::vector<std::string> choicesOf (const juce::var& row, const juce::var& lists)
{
    const auto named = row["choices"];
    const auto& list = named.isString() ? lists[juce::Identifier (named.toString())] : named;
    std::vector<std::string> out;
    for (const auto& choice : *list.getArray())
        out.push_back (choice.toString().toStdString());
    return out;
}

inline ExpectedParameter rowFrom (const juce::var& row, const juce::var& lists)
{
    const auto kind = row["kind"].toString();
    ExpectedParameter e { keep (row["id"]), keep (row["name"]), ParamKind::floating, 0, 1, 1, 1, (float) (double) row["default"], keep (row.getProperty ("label", "")), {} };
    if (kind == "float")
    {
        e.start = (float) (double) row["start"];
        e.end = (float) (double) row["end"];
        e.interval = (float) (double) row["interval"];
        e.skew = (float) (double) row["skew"];
    }
    else if (kind == "choice")
    {
        e.kind = ParamKind::choice;
        e.end = e.interval = 0;
        e.choices = choicesOf (row, lists);
    }
    else
    {
        e.kind = ParamKind::toggle;
    }
    return e;
}
} // namespace detail

// parameters.json beside this file holds the table (KV_TEST_SUPPORT_DIR names its folder); the
// page tests read the same file.
inline const std::vector<ExpectedParameter>& expectedParameters()
{
    static const std::vector<ExpectedParameter> table = []
    {
        const auto json = juce::JSON::parse (juce::File (KV_TEST_SUPPORT_DIR).getChildFile ("parameters.json"));
        std::vector<ExpectedParameter> rows;
        if (auto* parameters = json["parameters"].getArray())
            for (const auto& row : *parameters)
                rows.push_back (detail::rowFrom (row, json["choiceLists"]));
        return rows;
    }();
    return table;
}

} // namespace kvtest

} // namespace kvelisto
