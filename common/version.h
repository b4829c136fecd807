// The version both programs report; the build's project version and the
// package's follow it.
#pragma once

#define KARVEN_VERSION "3.10"
