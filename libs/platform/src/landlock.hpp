#pragma once
// The kernel's Landlock version, shared by the probe and the helper (sandbox_exec.cpp).

namespace praxle::platform {

// The Landlock ABI version the kernel offers; 0 when it has none.
int landlock_abi();

}  // namespace praxle::platform
