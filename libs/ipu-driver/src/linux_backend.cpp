// The real backend: system calls on the accelerator's character device.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "ipu_driver/backend.hpp"

namespace ipu_driver {
namespace {

// DeviceBackend over POSIX calls; each failure is reported as an errno value instead of an
// exception.
class LinuxBackend final : public DeviceBackend {
 public:
  SysResult<int> open_device(const char* path) override {
    int descriptor = ::open(path, O_RDWR | O_CLOEXEC);
    if (descriptor < 0) return SysResult<int>::failure(errno);
    return {descriptor, 0};
  }

  void close_device(int descriptor) override { ::close(descriptor); }

  SysResult<void*> map_register_window(int descriptor, std::size_t size) override {
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    if (base == MAP_FAILED) return SysResult<void*>::failure(errno);
    return {base, 0};
  }

  void unmap_register_window(void* base, std::size_t size) override { ::munmap(base, size); }

  // volatile forces each call to perform exactly one 32-bit access at base + offset, which the
  // compiler may neither merge nor drop.
  std::uint32_t read_register(void* base, std::uint32_t offset) override {
    return *reinterpret_cast<volatile std::uint32_t*>(static_cast<char*>(base) + offset);
  }

  void write_register(void* base, std::uint32_t offset, std::uint32_t value) override {
    *reinterpret_cast<volatile std::uint32_t*>(static_cast<char*>(base) + offset) = value;
  }

  int ioctl(int descriptor, unsigned long request, std::uintptr_t argument) override {
    // Returns the errno of a failed ioctl and 0 on success, discarding the ioctl return value.
    if (::ioctl(descriptor, request, argument) < 0) return errno;
    return 0;
  }

  SysResult<void*> map_anonymous(std::size_t size) override {
    void* base =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (base == MAP_FAILED) return SysResult<void*>::failure(errno);
    return {base, 0};
  }

  void unmap_anonymous(void* base, std::size_t size) override { ::munmap(base, size); }

  std::size_t page_size() override {
    long size = ::sysconf(_SC_PAGESIZE);
    // Falls back to 4096 when sysconf reports an error.
    return size > 0 ? static_cast<std::size_t>(size) : 4096;
  }

  int block_all_signals() override {
    sigset_t all;
    if (::sigfillset(&all) != 0) return errno;
    // pthread_sigmask returns its error number directly rather than through errno.
    return ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
  }

  void sleep_for(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }

  Clock::time_point now() override { return Clock::now(); }
};

}  // namespace

std::shared_ptr<DeviceBackend> linux_backend() {
  // One backend instance shared by all callers; a function-local static is initialized once, even
  // under concurrent first calls.
  static const std::shared_ptr<DeviceBackend> backend = std::make_shared<LinuxBackend>();
  return backend;
}

}  // namespace ipu_driver
