// The C interface's records: messages, call records, data sets, rows and columns.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "capi/handles.h"

using namespace tolvern;
using namespace tolvern::capi;

namespace {

/// Stores `parsed` (0 or 1) where the caller asked.
int32_t Parsed(int* parsed, const std::function<bool()>& parse) {
  return Guard([&] {
    int& result = Out(parsed);
    result = parse() ? 1 : 0;
  });
}

}  // namespace

extern "C" {

// ---- Messages ----

int32_t tolvern_message_create(tolvern_message** message) {
  return Create(message);
}
void tolvern_message_free(tolvern_message* message) {
  delete message;
}
int32_t tolvern_message_share(tolvern_message* message, tolvern_message** copy) {
  return ShareHandle(message, copy);
}

int32_t tolvern_message_get_id(tolvern_message* message, int32_t* id) {
  return Guard([&] { Out(id) = Object(message).MessageID(); });
}

int32_t tolvern_message_set_id(tolvern_message* message, int32_t id) {
  return Guard([&] { Object(message).MessageID(id); });
}

int32_t tolvern_message_get_broadcast(tolvern_message* message, int* broadcast) {
  return Guard([&] { Out(broadcast) = Object(message).Broadcast() ? 1 : 0; });
}

int32_t tolvern_message_set_broadcast(tolvern_message* message, int broadcast) {
  return Guard([&] { Object(message).Broadcast(broadcast != 0); });
}

int32_t tolvern_message_get_text(tolvern_message* message, const char** text, size_t* size) {
  return ReadText(message, text, size,
                  [](CMessage& m) -> const std::string& { return m.Message(); });
}

int32_t tolvern_message_set_text(tolvern_message* message, const char* text, size_t size) {
  return Guard([&] { Object(message).Message(std::string(In(text, size))); });
}

int32_t tolvern_message_get_from_client(tolvern_message* message, const char** text, size_t* size) {
  return ReadText(message, text, size,
                  [](CMessage& m) -> const std::string& { return m.FromClient(); });
}

int32_t tolvern_message_set_from_client(tolvern_message* message, const char* text, size_t size) {
  return Guard([&] { Object(message).FromClient(std::string(In(text, size))); });
}

int32_t tolvern_message_get_dataset(tolvern_message* message, tolvern_dataset** dataset) {
  return Guard([&] { Out(dataset) = Share<tolvern_dataset>(Object(message).DataSet()); });
}

int32_t tolvern_message_get_rpc(tolvern_message* message, tolvern_rpc** call) {
  return Guard([&] { Out(call) = Share<tolvern_rpc>(Object(message).RPC()); });
}

int32_t tolvern_message_create_stream(tolvern_message* message, const char** text, size_t* size) {
  return ReadText(message, text, size, [](CMessage& m) { return m.CreateStream(); });
}

int32_t tolvern_message_parse_stream(tolvern_message* message, const char* text, size_t size,
                                     int* parsed) {
  return Parsed(parsed, [&] { return Object(message).ParseStream(In(text, size)); });
}

// ---- Call records ----

int32_t tolvern_rpc_create(tolvern_rpc** call) {
  return Create(call);
}
void tolvern_rpc_free(tolvern_rpc* call) {
  delete call;
}
int32_t tolvern_rpc_share(tolvern_rpc* call, tolvern_rpc** copy) {
  return ShareHandle(call, copy);
}

int32_t tolvern_rpc_get_id(tolvern_rpc* call, int32_t* rpc_id) {
  return Guard([&] { Out(rpc_id) = Object(call).RPCID(); });
}

int32_t tolvern_rpc_set_id(tolvern_rpc* call, int32_t rpc_id) {
  return Guard([&] { Object(call).SetRPCID(rpc_id); });
}

int32_t tolvern_rpc_get_guid(tolvern_rpc* call, const char** text, size_t* size) {
  return ReadText(call, text, size, [](CRPC& c) -> const std::string& { return c.GUID(); });
}

int32_t tolvern_rpc_get_sender(tolvern_rpc* call, const char** text, size_t* size) {
  return ReadText(call, text, size, [](CRPC& c) -> const std::string& { return c.RPCSender(); });
}

int32_t tolvern_rpc_set_sender(tolvern_rpc* call, const char* text, size_t size) {
  return Guard([&] { Object(call).RPCSender(std::string(In(text, size))); });
}

int32_t tolvern_rpc_param_count(tolvern_rpc* call, int32_t* count) {
  return Guard([&] {
    int32_t& result = Out(count);
    const auto params = Object(call).ParamValues();
    result = params ? params->Count() : 0;
  });
}

int32_t tolvern_rpc_get_param(tolvern_rpc* call, int32_t index, const char** text, size_t* size) {
  return ReadText(call, text, size, [index](CRPC& c) -> const std::string& {
    const auto params = c.ParamValues();
    if (!params) throw Error::Standard(errc::kSubscriptOutOfRange);
    return params->Item(index);  // the record keeps its list: the text stays with it
  });
}

int32_t tolvern_rpc_set_param_values(tolvern_rpc* call, const tolvern_text* values, size_t count) {
  return Guard([&] {
    CRPC& record = Object(call);
    if (count != 0 && !values) throw Error::Standard(errc::kInvalidCall);
    ValueList list;
    list.reserve(count);
    for (size_t i = 0; i < count; ++i) list.emplace_back(In(values[i]));
    record.SetParamValues(list);
  });
}

int32_t tolvern_rpc_get_return_string(tolvern_rpc* call, const char** text, size_t* size) {
  return ReadText(call, text, size, [](CRPC& c) -> const std::string& { return c.ReturnString(); });
}

int32_t tolvern_rpc_set_return_string(tolvern_rpc* call, const char* text, size_t size) {
  return Guard([&] { Object(call).SetReturnString(std::string(In(text, size))); });
}

int32_t tolvern_rpc_get_return_dataset(tolvern_rpc* call, tolvern_dataset** dataset) {
  return Guard([&] { Out(dataset) = Share<tolvern_dataset>(Object(call).ReturnDataSet()); });
}

int32_t tolvern_rpc_set_return_dataset(tolvern_rpc* call, tolvern_dataset* dataset) {
  return Guard([&] {
    CRPC& record = Object(call);
    record.SetReturnDataSet(dataset ? dataset->object : nullptr);
  });
}

int32_t tolvern_rpc_create_stream(tolvern_rpc* call, const char** text, size_t* size) {
  return ReadText(call, text, size, [](CRPC& c) { return c.CreateRPCStream(); });
}

int32_t tolvern_rpc_parse_stream(tolvern_rpc* call, const char* text, size_t size, int* parsed) {
  return Parsed(parsed, [&] { return Object(call).ParseRPCStream(In(text, size)); });
}

// ---- Data sets ----

int32_t tolvern_dataset_create(tolvern_dataset** dataset) {
  return Create(dataset);
}
void tolvern_dataset_free(tolvern_dataset* dataset) {
  delete dataset;
}
int32_t tolvern_dataset_share(tolvern_dataset* dataset, tolvern_dataset** copy) {
  return ShareHandle(dataset, copy);
}

int32_t tolvern_dataset_add_row(tolvern_dataset* dataset, tolvern_row* row) {
  return Guard([&] {
    CDataSet& set = Object(dataset);
    Object(row);
    set.AddRow(row->object);
  });
}

int32_t tolvern_dataset_row_count(tolvern_dataset* dataset, int32_t* count) {
  return Guard([&] { Out(count) = Object(dataset).CountRows(); });
}

int32_t tolvern_dataset_get_row(tolvern_dataset* dataset, int32_t index, tolvern_row** row) {
  return Guard([&] {
    tolvern_row*& result = Out(row);
    result = Share<tolvern_row>(Object(dataset).GetRow(index));
  });
}

int32_t tolvern_dataset_remove_row(tolvern_dataset* dataset, int32_t index) {
  return Guard([&] { Object(dataset).RemoveRow(index); });
}

int32_t tolvern_dataset_get_row_by_column(tolvern_dataset* dataset, const char* name,
                                          size_t name_size, const char* value, size_t value_size,
                                          tolvern_row** row) {
  return Guard([&] {
    tolvern_row*& result = Out(row);
    result = Share<tolvern_row>(Object(dataset).GetRowByColumn(std::string(In(name, name_size)),
                                                               std::string(In(value, value_size))));
  });
}

int32_t tolvern_dataset_create_stream(tolvern_dataset* dataset, const char** text, size_t* size) {
  return ReadText(dataset, text, size, [](CDataSet& d) { return d.CreateDataSetStream(); });
}

int32_t tolvern_dataset_parse_stream(tolvern_dataset* dataset, const char* text, size_t size,
                                     int* parsed) {
  return Parsed(parsed, [&] { return Object(dataset).ParseDataSetStream(In(text, size)); });
}

// ---- Rows ----

int32_t tolvern_row_create(tolvern_row** row) {
  return Create(row);
}
void tolvern_row_free(tolvern_row* row) {
  delete row;
}
int32_t tolvern_row_share(tolvern_row* row, tolvern_row** copy) {
  return ShareHandle(row, copy);
}

int32_t tolvern_row_add_column(tolvern_row* row, const char* name, size_t name_size,
                               const char* value, size_t value_size, tolvern_column** column) {
  return Guard([&] {
    auto added =
        Object(row).AddColumn(std::string(In(name, name_size)), std::string(In(value, value_size)));
    if (column) *column = Share<tolvern_column>(std::move(added));
  });
}

int32_t tolvern_row_column_count(tolvern_row* row, int32_t* count) {
  return Guard([&] { Out(count) = Object(row).CountColumns(); });
}

int32_t tolvern_row_get_column(tolvern_row* row, int32_t index, tolvern_column** column) {
  return Guard([&] {
    tolvern_column*& result = Out(column);
    result = Share<tolvern_column>(Object(row).GetColumn(index));
  });
}

int32_t tolvern_row_get_column_by_name(tolvern_row* row, const char* name, size_t name_size,
                                       tolvern_column** column) {
  return Guard([&] {
    tolvern_column*& result = Out(column);
    result = Share<tolvern_column>(Object(row).GetColumn(std::string(In(name, name_size))));
  });
}

int32_t tolvern_row_remove_column(tolvern_row* row, int32_t index) {
  return Guard([&] { Object(row).RemoveColumn(index); });
}

int32_t tolvern_row_remove_column_by_name(tolvern_row* row, const char* name, size_t name_size) {
  return Guard([&] { Object(row).RemoveColumn(std::string(In(name, name_size))); });
}

int32_t tolvern_row_get_column_value(tolvern_row* row, const char* name, size_t name_size,
                                     const char** text, size_t* size) {
  return ReadText(row, text, size,
                  [&](CDataRow& r) { return r.GetColumnValue(std::string(In(name, name_size))); });
}

// ---- Columns ----

int32_t tolvern_column_create(tolvern_column** column) {
  return Create(column);
}
void tolvern_column_free(tolvern_column* column) {
  delete column;
}
int32_t tolvern_column_share(tolvern_column* column, tolvern_column** copy) {
  return ShareHandle(column, copy);
}

int32_t tolvern_column_get_name(tolvern_column* column, const char** text, size_t* size) {
  return ReadText(column, text, size,
                  [](CDataColumn& c) -> const std::string& { return c.ColumnName(); });
}

int32_t tolvern_column_set_name(tolvern_column* column, const char* text, size_t size) {
  return Guard([&] { Object(column).ColumnName(std::string(In(text, size))); });
}

int32_t tolvern_column_get_value(tolvern_column* column, const char** text, size_t* size) {
  return ReadText(column, text, size,
                  [](CDataColumn& c) -> const std::string& { return c.ColumnValue(); });
}

int32_t tolvern_column_set_value(tolvern_column* column, const char* text, size_t size) {
  return Guard([&] { Object(column).ColumnValue(std::string(In(text, size))); });
}

}  // extern "C"
