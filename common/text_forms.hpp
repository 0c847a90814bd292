#pragma once
// The text forms that records take in log lines, error texts and answers:
// the debug form of texts (quoted, escaped) and of 64-bit floats, the plain
// display form of floats, fixed precision, and the JSON number form.
// Every float that reaches a user goes through one of these; no ad-hoc
// std::to_string anywhere.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvelin::text {

// Debug form of a text: between double quotes; backslash and double quote
// escaped, \t \r \n \0, and \u{hex} for other control characters, characters
// that are not printable and combining marks. Invalid UTF-8 is replaced first.
std::string debug_str(std::string_view s);
void append_debug_str(std::string& out, std::string_view s);

// None, or Some("...") with the text in its debug form.
std::string debug_opt_str(const std::optional<std::string>& s);

// Debug form of a float: shortest exact decimal with at least one fraction
// digit (3.0, 0.95); exponent form (1e16, 1.5e-5) when the magnitude is at
// least 1e16 or below 1e-4 and not zero; NaN, inf, -inf.
std::string debug_f64(double v);

// Plain display form: shortest exact decimal, never an exponent, no ".0" for
// whole numbers (1, 0.85, 10000000000000000); NaN, inf, -inf.
std::string display_f64(double v);

// Fixed form with `precision` fraction digits, from the exact binary value,
// exact ties to even; NaN, inf, -inf.
std::string fixed_f64(double v, int precision);

// JSON number form of a finite float: shortest exact digits, laid out as
// 1.0, 0.001234, 12340000000.0, 1e16, 1.234e-7 (exponent from 1e16 up and
// below 1e-5). The caller writes non-finite values as null.
void append_json_f64(std::string& out, double v);
// The same written into a fixed buffer, without allocating; its length.
// The longest form is 24 bytes ("-0.00001234567890123456" and the like).
inline constexpr std::size_t kJsonF64MaxBytes = 32;
std::size_t write_json_f64(std::span<char, kJsonF64MaxBytes> buf, double v);

// A text with its control characters escaped (\n, \r, \u{1b}, ...) and the
// rest unchanged: what a log line does to a value that may come from a
// peer, so that no text can start a forged line or steer a terminal.
std::string escape_controls(std::string_view s);
void append_escaped_controls(std::string& out, std::string_view s);

}  // namespace corvelin::text
