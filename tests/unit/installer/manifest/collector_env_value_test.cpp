// The forms in which the collector's env values carry a value through its
// config loader: plain text with each $ doubled, or the marked form. That the
// loader reads each form back exactly is shown against the loader itself by
// the differential test differential.kubectl_yaml.
#include "installer/manifest/collector_env_value.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  std::string value;
  std::string form;
};

TEST(CollectorEnvValue, PlainTextKeepsItsFormWithEachDollarDoubled) {
  const Case cases[] = {
      {"", ""},
      {"prod-cluster", "prod-cluster"},
      {"a", "a"},
      {"trueish", "trueish"},
      {"kubernetes-admin@kind-kind", "kubernetes-admin@kind-kind"},
      {"arn:aws:eks:us-east-1:123:cluster/a_b+c=", "arn:aws:eks:us-east-1:123:cluster/a_b+c="},
      {"a$b", "a$$b"},
      {"e2e-$$-x", "e2e-$$$$-x"},
      {"x$", "x$$"},
      {"a:$", "a:$$"},
      // The usual form of an organizational unit, although it may start with a digit.
      {"123e4567-e89b-12d3-a456-426614174000", "123e4567-e89b-12d3-a456-426614174000"},
      {"ABCDEF01-2345-6789-ABCD-EF0123456789", "ABCDEF01-2345-6789-ABCD-EF0123456789"},
  };
  for (const auto& c : cases) EXPECT_EQ(installer::CollectorEnvValue(c.value), c.form) << c.value;
}

TEST(CollectorEnvValue, WhatYamlCouldReadOtherwiseIsMarked) {
  const Case cases[] = {
      // Typed by YAML: numbers, booleans and null in any case, a date, nothing at all.
      {"123", "${yaml:}123"},
      {"1e3", "${yaml:}1e3"},
      {"-1", "${yaml:}-1"},
      {"2026-12-17", "${yaml:}2026-12-17"},
      {"true", "${yaml:}true"},
      {"False", "${yaml:}False"},
      {"Y", "${yaml:}Y"},
      {"no", "${yaml:}no"},
      {"ON", "${yaml:}ON"},
      {"off", "${yaml:}off"},
      {"null", "${yaml:}null"},
      {"NULL", "${yaml:}NULL"},
      {"~", "${yaml:}~"},
      {"#c", "${yaml:}#c"},
      // A mapping, a list, a flow list; every ':' is followed by a marker.
      {"a: b", "${yaml:}a:${yaml:} b"},
      {"a:", "${yaml:}a:${yaml:}"},
      {":", "${yaml:}:${yaml:}"},
      {"- x", "${yaml:}- x"},
      {"[a]", "${yaml:}[a]"},
      {"a b", "${yaml:}a b"},
      {"line\nbreak", "${yaml:}line\nbreak"},
      // What the loader would expand, and the marker's own text, with every $ doubled.
      {"x${env:GATEWAY_TOKEN}", "${yaml:}x$${env:${yaml:}GATEWAY_TOKEN}"},
      {"${a b}", "${yaml:}$${a b}"},
      {"$${x}", "${yaml:}$$$${x}"},
      {"${yaml:}", "${yaml:}$${yaml:${yaml:}}"},
      {"$", "${yaml:}$$"},
      // Near the UUID form: one digit short, a letter past f, an underscore for a dash.
      {"123e4567-e89b-12d3-a456-42661417400", "${yaml:}123e4567-e89b-12d3-a456-42661417400"},
      {"123e4567-e89b-12d3-a456-42661417400g", "${yaml:}123e4567-e89b-12d3-a456-42661417400g"},
      {"123e4567_e89b-12d3-a456-426614174000", "${yaml:}123e4567_e89b-12d3-a456-426614174000"},
  };
  for (const auto& c : cases) EXPECT_EQ(installer::CollectorEnvValue(c.value), c.form) << c.value;
}

// After "https://" the value cannot turn the endpoint into anything but text,
// save by a ':' that a blank or the end follows.
TEST(CollectorEnvTail, OnlyWhatCouldMakeAMappingIsMarked) {
  const Case cases[] = {
      {"", ""},
      {"10.0.0.1", "10.0.0.1"},
      {"gateway.example.com:4318", "gateway.example.com:4318"},
      {"[::1]:4318", "[::1]:4318"},
      {"123", "123"},
      {"true", "true"},
      {"g$", "g$$"},
      {"gw:", "${yaml:}gw:${yaml:}"},
      {"gw: x", "${yaml:}gw:${yaml:} x"},
      {"gw #c", "${yaml:}gw #c"},
      {"g${env:GATEWAY_TOKEN}", "${yaml:}g$${env:${yaml:}GATEWAY_TOKEN}"},
  };
  for (const auto& c : cases) EXPECT_EQ(installer::CollectorEnvTail(c.value), c.form) << c.value;
}

}  // namespace
