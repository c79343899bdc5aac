// Bounded text helpers for the plug-in's fixed-capacity buffers and its
// heap texts.
#ifndef QVMDB_PLUGIN_BOUNDED_TEXT_H_
#define QVMDB_PLUGIN_BOUNDED_TEXT_H_

#include <cstddef>

// Copies at most capacity - 1 bytes of `source` (NULL counts as "") and
// always terminates. capacity must be at least 1.
void copyBounded(char* target, std::size_t capacity, const char* source);

// Joins up to three texts (NULL counts as "") into target, cut to capacity
// and always terminated. Returns target.
char* joinBounded(char* target, std::size_t capacity, const char* first, const char* second,
                  const char* third = nullptr);

// A heap copy (new char[]) of `source`, or NULL when it is NULL or memory is
// short.
char* dupText(const char* source);

// `value` as decimal text in `buffer` (at least 12 bytes); returns buffer.
const char* intText(char* buffer, std::size_t capacity, long long value);

// `text`, or "(null)" when it is NULL: how absent values appear in reports.
inline const char* orNull(const char* text) { return text != nullptr ? text : "(null)"; }

#endif  // QVMDB_PLUGIN_BOUNDED_TEXT_H_
