// Two items written in parallel through one console bar, at a steady pace, so
// the bar can be watched (or captured from a terminal multiplexer) as a user
// sees it: ./progress_bar_demo [seconds]
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "io/io.h"
#include "logsetup/log.h"
#include "progress/console/bar.h"

int main(int argc, char** argv) {
  using namespace std::chrono;
  const double seconds = argc > 1 ? std::atof(argv[1]) : 6.0;
  const std::int64_t sizes[] = {48LL << 20, 24LL << 20};
  // As the program does: the console gets Info and up, so the per-item Debug
  // lines stay out of the picture.
  depotsync::logsetup::SetupLogging(stderr, nullptr, false, false);
  auto bar = depotsync::progress::console::New();
  std::vector<std::shared_ptr<depotsync::progress::Writer>> items;
  depotsync::io::DiscardWriter sink;
  for (auto size : sizes) {
    auto item = bar->Writer(&sink);
    item->WithSize(size);
    item->WithPrefix("item-" + std::to_string(items.size()));
    items.push_back(item);
  }
  bar->Start();
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < items.size(); ++i) {
    workers.emplace_back([&, i] {
      const std::string chunk(64 * 1024, 'd');
      const auto pause = duration<double>(seconds * chunk.size() / sizes[i]);
      for (std::int64_t done = 0; done < sizes[i];
           done += static_cast<std::int64_t>(chunk.size())) {
        items[i]->Write(chunk.data(), chunk.size());
        std::this_thread::sleep_for(pause);
      }
    });
  }
  for (auto& w : workers) w.join();
  bar->Stop();
  return 0;
}
