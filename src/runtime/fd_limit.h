// The process's open-file limit.
#pragma once

namespace quarl::runtime {

// Raises the soft limit on open descriptors to the hard limit. A relay holds two descriptors per
// tunnel connection, and the usual soft limit of 1024 would cap it near 500 connections.
// Best effort: on failure the limit stays as it was.
void RaiseOpenFileLimit();

}  // namespace quarl::runtime
