// Small numeric helpers shared by sensing: rounding to a number of decimals
// and lenient JSON numbers.
#pragma once

#include <cstdint>
#include <string>

#include "vexmoor/base/record_json.hpp"

namespace vexmoor::collector {

// x rounded to `digits` decimals: correctly rounded from the exact binary
// value, exact halves to even. Non-finite values come back unchanged.
double py_round(double x, int digits);

// The value with a fixed number of decimals, as "{:.Nf}" writes it.
std::string fixed(double x, int digits);

// Lenient readings of a JSON value: missing (null pointer), null, or
// unconvertible read as 0. Reals accept numbers, booleans and numeric text;
// integers truncate reals and accept only plain integer text.
double lenient_real(const json::value* v);
std::int64_t lenient_int(const json::value* v);

// The value's text: strings as they are, numbers and booleans written out,
// null/missing/containers as empty text.
std::string lenient_text(const json::value* v);

// Lower case of every letter, not only ASCII (text::lower).
std::string lower(std::string_view s);

}  // namespace vexmoor::collector
