// The live test's displays over a long test: 100,000 lines appended to the
// message view Memo1 and 100,000 rows to the preview grid sg.
//
// Each run appends 100,000 times with a turn of the event loop after every
// 100 appends (the window lays out and paints), and reports as counters:
//  - us_per_append_first_10k / _last_10k: the cost of one append, turns of
//    the event loop included, over the first and the last 10,000;
//  - us_per_message_empty / _full: one message as the program handles it,
//    the append followed by a turn of the event loop and a full repaint of
//    the control, when it is empty and when it holds 100,000.
// Equal first/last figures mean the cost does not grow with what the
// control already holds.
//
// Run: build/bench/editor/editor_append_bench (offscreen unless
// QT_QPA_PLATFORM says otherwise). QUORIN_BENCH_APPENDS overrides 100,000.
#include <benchmark/benchmark.h>

#include <Qsci/qsciscintilla.h>

#include <QApplication>
#include <QFontDatabase>
#include <QTableView>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "core/preview_table.h"
#include "qt/message_view.h"
#include "qt/preview_grid.h"

namespace quorin::editor {
namespace {

int Appends() {
  const char* text = std::getenv("QUORIN_BENCH_APPENDS");
  return text != nullptr ? std::max(1000, std::atoi(text)) : 100000;
}

constexpr int kTurnEvery = 100;
constexpr int kMessages = 200;

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// One message as the program handles it: the append, then the window's turn
// of the event loop and a full repaint.
double PerMessage(QWidget& widget, const std::function<void(int)>& append, int from) {
  const auto start = Clock::now();
  for (int i = 0; i < kMessages; ++i) {
    append(from + i);
    QApplication::processEvents();
    widget.repaint();
  }
  return Micros(Clock::now() - start) / kMessages;
}

void Measure(benchmark::State& state, QWidget& widget, const std::function<void(int)>& append) {
  const int appends = Appends();
  const int span = appends / 10;
  state.counters["us_per_message_empty"] = PerMessage(widget, append, 0);
  Clock::duration first{}, last{};
  for (int i = kMessages; i < appends; ++i) {
    const auto start = Clock::now();
    append(i);
    if (i % kTurnEvery == 0) {
      QApplication::processEvents();
    }
    const auto took = Clock::now() - start;
    if (i < kMessages + span) {
      first += took;
    } else if (i >= appends - span) {
      last += took;
    }
  }
  state.counters["us_per_append_first_10k"] = Micros(first) / span;
  state.counters["us_per_append_last_10k"] = Micros(last) / span;
  state.counters["us_per_message_full"] = PerMessage(widget, append, appends);
}

std::string Line(int i) {
  switch (i % 4) {
    case 0:
      return "[" + std::to_string(i) + ";12.5;kg;A17]";
    case 1:
      return "20.12.2026 10:00:00 TCP status: Connected.";
    case 2:
      return "20.12.2026 10:00:01RS232: ne vem če je vse ok....";
    default:
      return "TCP ne morem pingat";
  }
}

void BM_MessageViewAppend(benchmark::State& state) {
  for (auto _ : state) {
    QsciScintilla memo;
    memo.resize(600, 500);
    MessageView view(memo, QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
    memo.show();
    QApplication::processEvents();
    Measure(state, memo, [&](int i) { view.AddLine(Line(i)); });
    benchmark::DoNotOptimize(memo.lines());
  }
}
BENCHMARK(BM_MessageViewAppend)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PreviewGridAppend(benchmark::State& state) {
  for (auto _ : state) {
    QTableView view;
    view.resize(560, 500);
    auto* grid = new PreviewGrid(view);  // owned by the view
    PreviewTable& table = grid->Table();
    FieldArray kinds, names;
    const char* slotKinds[] = {"Datum in ura", "P01Stevilo", "P02Tekst", "Poljubno",
                               "Ura",          "P03Stevilo", "Datum"};
    for (int slot = 1; slot <= 7; ++slot) {
      kinds[slot] = slotKinds[slot - 1];
      names[slot] = "polje" + std::to_string(slot);
    }
    view.show();
    grid->Prepare(kinds, names);
    QApplication::processEvents();
    Measure(state, view, [&](int i) {
      RowTexts texts;
      texts[1] = "20.12.2026 10:00:00";
      texts[2] = std::to_string(i) + ",5";
      texts[3] = "A17";
      texts[4] = "poljubno";
      texts[5] = "10:00:00";
      texts[6] = "-999";
      texts[7] = "20.12.2026";
      table.AppendRow(texts);
    });
    benchmark::DoNotOptimize(table.PreviewRowCount());
  }
}
BENCHMARK(BM_PreviewGridAppend)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorin::editor

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
