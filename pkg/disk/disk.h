// The disk-space guard: the free space of / and /boot before a reboot.
#pragma once

namespace disk {

// Returns only when neither "/" nor "/boot" is at or below its threshold;
// otherwise ends the run.
void CheckDiskSize();

}  // namespace disk
