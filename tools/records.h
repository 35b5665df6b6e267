// How the tool shows what it received: texts escaped onto one line, data sets as tables and as
// JSON, the frame a record writes, and what makes a message not what it claims to be.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json.h"
#include "tolvern/datasets.h"
#include "tolvern/message.h"

namespace tolvern::tool {

/// `text` on one line and unambiguous: "\" as "\\", line breaks and tabs as \n, \r and \t,
/// other control characters as \xHH. A peer's text can then neither start a line that looks
/// like a record of its own nor send escape sequences to the terminal.
std::string EscapeText(std::string_view text);

/// A data set as JSON: an array with one object per row, its columns in order.
std::string DataSetJson(const CDataSet& set);

/// Adds `set` to `object` as the member `key` (DataSetJson); when a name or value in it is not
/// UTF-8, also `key`Base64: its data set stream, exactly, in base64.
void AddDataSet(JsonObject& object, std::string_view key, const CDataSet& set);

/// A data set as a text table: a header of every column name (in the order first met; rows have
/// no common schema, so a row without a column shows an empty cell), a rule, one line per row.
/// Names and cells are escaped as EscapeText does. Each line starts with `indent` and ends
/// with "\n".
std::string TableText(const CDataSet& set, std::string_view indent = "");

/// What makes a received message not what it claims to be, or "" when it is sound: ID 1
/// without a call record, a text of 13 characters or more (spaces at its ends not counted)
/// that ends like a data set stream but reads as no row, an ID that no host may send (0 or
/// less, 2 to 1000).
std::string MalformedReason(const CMessage& message);

/// The frame a received record writes, or nullopt for an ID no frame can carry.
std::optional<std::string> FrameOf(const CMessage& message);

}  // namespace tolvern::tool
