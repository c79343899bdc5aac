/*
 * Texts are measured before they are copied: the bounded functions cut the length to the caller's
 * buffer, the heap ones size a new buffer to fit.
 */
#include "common/bounded_text.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>

#include "common/fallible_new.h"

void copyBounded(char* target, std::size_t capacity, const char* source) {
  if (capacity == 0) return;
  if (source == nullptr) source = "";
  std::size_t length = std::strlen(source);
  if (length >= capacity) length = capacity - 1;
  std::memcpy(target, source, length);
  target[length] = '\0';
}

char* dupText(const char* source) {
  if (source == nullptr) return nullptr;
  std::size_t length = std::strlen(source);
  char* copy = qvalloc::makeBuffer<char>(length + 1);
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, source, length + 1);
  return copy;
}

char* joinTexts(std::initializer_list<const char*> parts) {
  // Both passes must see the same lengths, so the parts may not change or overlap the new text's
  // making.
  std::size_t length = 0;
  for (const char* part : parts) length += std::strlen(part);
  char* text = qvalloc::makeBuffer<char>(length + 1);
  if (text == nullptr) return nullptr;
  char* end = text;
  for (const char* part : parts) {
    const std::size_t n = std::strlen(part);
    std::memcpy(end, part, n);
    end += n;
  }
  *end = '\0';
  return text;
}

NumberText::NumberText(long long value) : text{} {
  // The longest value, -9223372036854775808, takes 20 characters and the terminator, so 24 bytes
  // never cut it.
  std::snprintf(text, sizeof text, "%lld", value);
}

char* joinBounded(char* target, std::size_t capacity, const char* first, const char* second,
                  const char* third) {
  if (capacity == 0) return target;
  std::size_t used = 0;
  for (const char* part : {first, second, third}) {
    if (part == nullptr) continue;
    std::size_t length = std::strlen(part);
    // used never passes capacity - 1, so the subtraction cannot wrap. With capacity 6, "abc" and
    // "def" give "abcde", and a third part adds 0 bytes.
    if (length > capacity - 1 - used) length = capacity - 1 - used;
    std::memcpy(target + used, part, length);
    used += length;
  }
  target[used] = '\0';
  return target;
}
