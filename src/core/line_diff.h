// Line-by-line comparison of two texts, shown as a unified diff ("---", "+++", "@@ -a,b +c,d @@"
// and the changed lines with three lines of context around them), as the preview and the "what
// changed" view show a file or a table. Pure value code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tesk {

// The text's lines without their line breaks; a last line without a break is a line too.
std::vector<std::string> splitLines(std::string_view text);

// The unified diff from `before` to `after` with `context` lines around each change; empty when
// the lines are the same. Texts of more than `kMaxDiffLines` lines each are compared line by line
// at the same positions (the substitutions of the change never add or remove a line).
inline constexpr std::size_t kMaxDiffLines = 20000;
std::string unifiedDiff(const std::vector<std::string>& before,
                        const std::vector<std::string>& after, std::string_view beforeLabel,
                        std::string_view afterLabel, std::size_t context = 3);

}  // namespace tesk
