// Checks shared by the tests of the runtime's services: a service answers
// to its identifier and counts its references, and a log file reads back
// line by line.
#ifndef QVMDB_TESTS_RUNTIME_RUNTIME_CHECKS_H_
#define QVMDB_TESTS_RUNTIME_RUNTIME_CHECKS_H_

#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/qv_base.h"

namespace qvtest {

// `service` (created with one reference, which this gives back: it is
// destroyed at the end) answers `id` with `self`, the interface it is
// asked for, and answers none of `others`; AddRef and Release count.
inline void expectServiceIdentity(IKnown* service, const char* id, const void* self,
                                  std::initializer_list<const char*> others) {
  void* out = nullptr;
  EXPECT_EQ(service->QueryInterface(id, &out), 1);
  EXPECT_EQ(out, self);
  for (const char* other : others) {
    EXPECT_EQ(service->QueryInterface(other, &out), 0) << (other != nullptr ? other : "NULL");
  }
  EXPECT_EQ(service->AddRef(), 2);
  EXPECT_EQ(service->Release(), 1);
  EXPECT_EQ(service->Release(), 0);
}

// The file's lines without their line ends; none when it cannot be read.
inline std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace qvtest

#endif  // QVMDB_TESTS_RUNTIME_RUNTIME_CHECKS_H_
