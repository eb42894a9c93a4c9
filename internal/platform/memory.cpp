#include "internal/platform/memory.h"

#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace halvarine::platform {

namespace {

struct pageRange {
  uintptr_t from = 0;
  uintptr_t to = 0;
};

// Whether the object's code is patched when it is loaded (text relocations): its code pages are
// then private copies that the file does not hold.
bool hasTextRelocations(const dl_phdr_info& info) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info.dlpi_phdr[i];
    if (ph.p_type != PT_DYNAMIC) continue;
    for (const auto* d = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + ph.p_vaddr); d->d_tag != DT_NULL; ++d)
      if (d->d_tag == DT_TEXTREL || (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL) != 0)) return true;
  }
  return false;
}

int collect(dl_phdr_info* info, size_t, void* out) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t vdso = getauxval(AT_SYSINFO_EHDR);
  if (hasTextRelocations(*info)) return 0;
  std::vector<pageRange> mine;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    // The kernel's own page of system calls is no file's.
    if (vdso != 0 && start == vdso) return 0;
    // A writable segment holds the relocated and written data, whose pages exist nowhere else.
    if ((ph.p_flags & PF_W) != 0) continue;
    // Whole pages only: a page shared with a neighbouring segment stays.
    const uintptr_t from = (start + page - 1) / page * page;
    const uintptr_t to = (start + ph.p_filesz) / page * page;
    if (from < to) mine.push_back({from, to});
  }
  auto* all = static_cast<std::vector<pageRange>*>(out);
  all->insert(all->end(), mine.begin(), mine.end());
  return 0;
}

// The read-only segments of the program and of the libraries it was started with. Those are
// never unloaded, so the ranges stay theirs for the life of the process; a library opened later
// could be closed and its addresses given to other data, and is left alone.
const std::vector<pageRange>& startSegments() {
  static const std::vector<pageRange> ranges = [] {
    std::vector<pageRange> r;
    dl_iterate_phdr(collect, &r);
    return r;
  }();
  return ranges;
}

// Taken before main, while only the program and the libraries it was started with are loaded.
[[maybe_unused]] const bool takenAtStart = (startSegments(), true);

// A debugger's breakpoints live in private copies of code pages, which unmapping would drop.
bool traced() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("TracerPid:")) return line.find_first_not_of(" \t0", 10) != std::string::npos;
  return false;
}

}  // namespace

void releaseFreeMemory() {
  (void)malloc_trim(0);
  if (traced()) return;
  for (const pageRange& r : startSegments())
    (void)madvise(reinterpret_cast<void*>(r.from), r.to - r.from, MADV_DONTNEED);
}

}  // namespace halvarine::platform
