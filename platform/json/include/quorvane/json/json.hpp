#pragma once
// The whole JSON layer: reader, writer, Value, codecs (built-in, records, enumerations, tagged
// variants) and the error catalogue.

#include "quorvane/json/codec.hpp"
#include "quorvane/json/enumeration.hpp"
#include "quorvane/json/errors.hpp"
#include "quorvane/json/reader.hpp"
#include "quorvane/json/record.hpp"
#include "quorvane/json/value.hpp"
#include "quorvane/json/variant.hpp"
#include "quorvane/json/writer.hpp"
