// The exporters' counts in the collector's own metrics, as its port 8888
// answered through the API server's pod proxy on the local cluster's real
// node (collector 0.113.0), and in the forms a Prometheus text may take.
#include "installer/deploy/collector_telemetry.h"

#include <gtest/gtest.h>

#include <string>

#include "testlib/files.h"

namespace {

using installer::ExportCounts;

TEST(CollectorTelemetry, SumsWhatARealCollectorSentAndGaveUpOn) {
  const std::string metrics = testlib::ReadFileOrEmpty(
      std::string(VELDRA_TEST_DATA) + "/unit/installer/deploy/collector-answers/metrics-sent-then-refused.txt");
  ASSERT_FALSE(metrics.empty());
  const support::Result<ExportCounts> counts = installer::ParseExportCounts(metrics);
  ASSERT_TRUE(counts) << counts.error().message();
  // sent: 1849 metric points and 200 records; failed: 12628 and 1331.
  EXPECT_EQ(counts.value().sent, 1849u + 200u);
  EXPECT_EQ(counts.value().failed, 12628u + 1331u);
}

TEST(CollectorTelemetry, ReadsEachFormOfASample) {
  const struct {
    const char* what;
    const char* text;
    uint64_t sent, failed;
  } cases[] = {
      {"with the counter suffix, two exporters, a time stamp",
       "otelcol_exporter_sent_metric_points_total{exporter=\"otlphttp\"} 7 1700000000000\n"
       "otelcol_exporter_sent_spans{exporter=\"otlp/2\"} 3\n"
       "otelcol_exporter_send_failed_log_records_total{exporter=\"otlphttp\"} 2\n",
       10, 2},
      {"labels that hold blanks, braces and escaped quotes",
       "otelcol_exporter_sent_log_records{exporter=\"a b}\",x=\"q\\\"} 9\"} 1.5e+01\n", 15, 0},
      {"no label at all", "otelcol_exporter_sent_metric_points 4\n", 4, 0},
      {"before the first export: only the collector's other metrics",
       "# HELP otelcol_process_uptime x\notelcol_process_uptime{a=\"b\"} 12.5\n"
       "otelcol_exporter_queue_size{exporter=\"otlphttp\"} 0\n",
       0, 0},
      {"a metric whose name only starts like a counter",
       "otelcol_process_uptime 1\notelcol_exporter_sent_metric_points_extra 5\n", 0, 0},
  };
  for (const auto& c : cases) {
    const support::Result<ExportCounts> counts = installer::ParseExportCounts(c.text);
    ASSERT_TRUE(counts) << c.what << ": " << counts.error().message();
    EXPECT_EQ(counts.value().sent, c.sent) << c.what;
    EXPECT_EQ(counts.value().failed, c.failed) << c.what;
  }
}

TEST(CollectorTelemetry, RefusesWhatIsNotTheCollectorsMetrics) {
  for (const char* text : {"", "<html>502 Bad Gateway</html>", "otelcol_exporter_sent_metric_points{a=\"b\" 4\n",
                           "otelcol_exporter_sent_metric_points NaN\n", "otelcol_exporter_sent_metric_points -1\n",
                           "otelcol_exporter_sent_metric_points twelve\n"}) {
    EXPECT_FALSE(installer::ParseExportCounts(text)) << text;
  }
}

}  // namespace
