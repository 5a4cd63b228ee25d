#pragma once
// Memory the allocator holds free after a large piece of work (a long listing) handed back to the system,
// so a run that peaked does not keep its peak.
namespace zembra::platform {

void release_free_memory();

}  // namespace zembra::platform
