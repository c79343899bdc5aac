// The plug-in's one family of text copies: into fixed-capacity buffers, onto
// the heap, and numbers as the decimal texts reports carry.
#ifndef QVMDB_COMMON_BOUNDED_TEXT_H_
#define QVMDB_COMMON_BOUNDED_TEXT_H_

#include <cstddef>
#include <initializer_list>

// Copies at most capacity - 1 bytes of `source` (NULL counts as "") and
// always terminates. capacity must be at least 1.
void copyBounded(char* target, std::size_t capacity, const char* source);

// Joins up to three texts (NULL counts as "") into target, cut to capacity
// and always terminated. Returns target.
char* joinBounded(char* target, std::size_t capacity, const char* first, const char* second,
                  const char* third = nullptr);

// A heap copy (new char[]) of `source`, owned by the caller (delete[]), or
// NULL when `source` is NULL or memory is short.
char* dupText(const char* source);

// The texts one after the other, as a heap text (new char[]) owned by the
// caller (delete[]), or NULL when memory is short. No part may be NULL. The
// query path builds one per local read, where two passes of vsnprintf cost
// more than the rest of the text work.
char* joinTexts(std::initializer_list<const char*> parts);

// `value` as decimal text, held by the object: the further values of a
// report are texts (a temporary lives until the end of the full expression,
// so `NumberText(n).text` may be passed straight to a call).
struct NumberText {
  explicit NumberText(long long value);
  char text[24];
};

// `text`, or "(null)" when it is NULL: how absent values appear in reports.
inline const char* orNull(const char* text) { return text != nullptr ? text : "(null)"; }

#endif  // QVMDB_COMMON_BOUNDED_TEXT_H_
