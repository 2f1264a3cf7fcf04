#include "Haulmaster_mask.h"

#include <cctype>

namespace {

const char kPasswordMask[] = "****";

bool isSchemeChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool isQuote(char c) {
    return c == '\'' || c == '"';
}

// Where the authority of a URL starting at `start` begins: behind its
// "scheme://", or npos when no scheme starts there.
size_t authorityBehindScheme(const std::string& text, size_t start) {
    if (start >= text.size() || !std::isalpha(static_cast<unsigned char>(text[start])))
        return std::string::npos;
    size_t end = start;
    while (end < text.size() && isSchemeChar(text[end]))
        ++end;
    return text.compare(end, 3, "://") == 0 ? end + 3 : std::string::npos;
}

// Masks the password of the user-info that starts at `start` and reaches no
// further than `limit`.
void maskUserInfo(std::string& text, size_t start, size_t limit) {
    size_t end = text.find_first_of("/?#", start);
    if (end == std::string::npos || end > limit)
        end = limit;
    if (end <= start)
        return;
    // The last "@" before the path wins, so "user:p@ss@host/x" masks all of "p@ss" to give
    // "user:****@host/x".
    const size_t at = text.rfind('@', end - 1);
    if (at == std::string::npos || at < start)
        return;
    // When there is no colon, find gives npos, which is never below at, so a user name alone is
    // left as it is.
    const size_t colon = text.find(':', start);
    if (colon < at)
        text.replace(colon + 1, at - colon - 1, kPasswordMask);
}

// A URL written right behind a quote ends at the last such quote.
size_t urlLimit(const std::string& text, size_t urlStart) {
    if (urlStart == 0 || !isQuote(text[urlStart - 1]))
        return text.size();
    const size_t closing = text.rfind(text[urlStart - 1]);
    return closing > urlStart ? closing : text.size();
}

void maskSchemeUrls(std::string& text) {
    size_t separator = text.find("://");
    while (separator != std::string::npos) {
        size_t urlStart = separator;
        while (urlStart > 0 && isSchemeChar(text[urlStart - 1]))
            --urlStart;
        while (urlStart < separator && !std::isalpha(static_cast<unsigned char>(text[urlStart])))
            ++urlStart;
        const size_t authority = separator + 3;
        // Only when the scheme found leads to exactly this "://" is its user-info masked.
        if (authorityBehindScheme(text, urlStart) == authority)
            maskUserInfo(text, authority, urlLimit(text, urlStart));
        // The search resumes at the authority; "****" holds no "://", so the replacement cannot
        // create a match.
        separator = text.find("://", authority);
    }
}

void maskQuotedUrlsWithoutScheme(std::string& text) {
    for (size_t quote = 0; quote < text.size(); ++quote) {
        // Quoted values that begin with a scheme were handled by maskSchemeUrls. A closing quote
        // is skipped because rfind finds the quote itself.
        if (!isQuote(text[quote]) || authorityBehindScheme(text, quote + 1) != std::string::npos)
            continue;
        const size_t closing = text.rfind(text[quote]);
        if (closing > quote + 1)
            maskUserInfo(text, quote + 1, closing);
    }
}

// Carriage returns and line feeds among the first `count` bytes become
// escapes; the rest is kept as it is.
std::string escapeLineBreaks(const std::string& text, size_t count) {
    std::string escaped;
    // This is only a lower bound, since each escape adds two bytes.
    escaped.reserve(text.size());
    for (size_t i = 0; i < count; ++i) {
        if (text[i] == '\r')
            escaped += "%0D";
        else if (text[i] == '\n')
            escaped += "%0A";
        else
            escaped += text[i];
    }
    escaped.append(text, count, std::string::npos);
    return escaped;
}

} // namespace

std::string MaskUrlPasswords(const std::string& text) {
    std::string masked = text;
    maskSchemeUrls(masked);
    maskQuotedUrlsWithoutScheme(masked);
    return masked;
}

std::string EscapeInnerLineBreaks(const std::string& text) {
    const bool endsWithLineFeed = !text.empty() && text.back() == '\n';
    // With "a\nb\n", only the inner line feed is escaped, giving "a%0Ab\n".
    return escapeLineBreaks(text, endsWithLineFeed ? text.size() - 1 : text.size());
}

std::string MaskUrlForLog(const std::string& url) {
    std::string masked = url;
    const size_t authority = authorityBehindScheme(masked, 0);
    // With no scheme, the user-info is taken from the text's start, as in "u:p@host".
    maskUserInfo(masked, authority == std::string::npos ? 0 : authority, masked.size());
    masked = MaskUrlPasswords(masked);
    // Unlike EscapeInnerLineBreaks, a trailing line feed is escaped too.
    return escapeLineBreaks(masked, masked.size());
}
