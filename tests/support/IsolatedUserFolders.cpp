// Part of every test program: no test touches the real user's files (see IsolateUserFolders).
#include "TestSupport.h"

namespace {
const bool kIsolated = tovrel::test::IsolateUserFolders();
}  // namespace
