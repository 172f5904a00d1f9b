// Starts a program the given number of times, one after the other, as a
// parent would (CreateProcessA, then wait for it), and prints the median,
// the fastest and the slowest start-to-end time.
//   bench_driver RUNS PROGRAM [ARGUMENTS]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_driver RUNS PROGRAM [ARGUMENTS]\n");
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  std::string commandLine = std::string("\"") + argv[2] + "\"";
  for (int i = 3; i < argc; ++i) commandLine += std::string(" ") + argv[i];

  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  std::vector<double> milliseconds;
  for (int run = 0; run < runs; ++run) {
    std::string buffer = commandLine;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION created;
    LARGE_INTEGER begin, end;
    QueryPerformanceCounter(&begin);
    if (!CreateProcessA(nullptr, &buffer[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &created)) {
      std::fprintf(stderr, "cannot start %s: error %lu\n", commandLine.c_str(), GetLastError());
      return 1;
    }
    WaitForSingleObject(created.hProcess, INFINITE);
    QueryPerformanceCounter(&end);
    CloseHandle(created.hThread);
    CloseHandle(created.hProcess);
    milliseconds.push_back(1000.0 * (end.QuadPart - begin.QuadPart) / frequency.QuadPart);
  }
  std::sort(milliseconds.begin(), milliseconds.end());
  const size_t n = milliseconds.size();
  const double median = n % 2 ? milliseconds[n / 2] : (milliseconds[n / 2 - 1] + milliseconds[n / 2]) / 2;
  std::printf("median %.1f ms, min %.1f ms, max %.1f ms over %zu runs\n", median, milliseconds.front(),
              milliseconds.back(), n);
  return 0;
}
