// The validation report: the plain text an operator keeps of the last phase, in English or in
// Chinese, made by the program alone so that the file the command line writes and the one the page
// exports read the same. Pure functions over a validation's result; safe from any thread.
//
// Columns are padded by UTF-16 units, as the page's report always counted characters: one for a
// character of the basic plane, two above it; a longer value is written whole.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/clock.h"

namespace tesk::ipchange {

struct AllValidationResult;

enum class ReportLanguage { English, Chinese };

// The report in both of the page's languages, so a page whose operator switches language after
// validating exports the other one without validating again.
struct ValidationReport {
  std::string en;
  std::string zh;
};

// {"en": ..., "zh": ...}; missing keys read as empty texts.
void to_json(nlohmann::ordered_json& j, const ValidationReport& r);
void from_json(const nlohmann::ordered_json& j, ValidationReport& r);

// 3/7/2025, 2:05:09 PM in English; 2025/3/7 14:05:09 in Chinese.
std::string reportDate(const LocalTime& t, ReportLanguage language);

// Servers in the order of their labels (CM, Hub, Proxy, SBC); the summary line counts the
// servers that passed out of four, whatever the result holds.
std::string validationReportText(const AllValidationResult& result, ReportLanguage language,
                                 const LocalTime& generated);

ValidationReport validationReport(const AllValidationResult& result, const LocalTime& generated);

}  // namespace tesk::ipchange
