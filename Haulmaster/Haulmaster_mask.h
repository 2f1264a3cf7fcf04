#pragma once

// Keeps passwords and raw line breaks out of the engine's log lines.
// Internal to libHaulmaster.

#include <string>

// One URL as a log line shows it: the password of its user-info (from the
// first ":" behind the scheme, or behind the URL's start when it has none, to
// the last "@" before the first "/", "?" or "#") becomes "****", whatever
// characters it holds; so does that of any URL inside it; carriage returns
// and line feeds become "%0D" and "%0A".
std::string MaskUrlForLog(const std::string& url);

// The password of every URL inside a text becomes "****". A URL is found by
// its "scheme://", or, without a scheme, as the whole of a quoted value
// ('...' or "..."). A URL written right behind a quote ends at the last such
// quote of the text, any other at the text's end, so a password may hold
// quotes, spaces and brackets; only the first "/", "?" or "#" behind the
// host ends the user-info.
std::string MaskUrlPasswords(const std::string& text);

// Carriage returns and line feeds become "%0D" and "%0A", except one line
// feed that ends the text.
std::string EscapeInnerLineBreaks(const std::string& text);
