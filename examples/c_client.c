/* A client in C on the library's C interface (tolvern/tolvern_c.h).
 *   c_client HOST PORT SECONDS RPCID [VALUE...]
 * connects to the server at HOST:PORT, tells it hello (message 1001), calls RPCID with the
 * VALUEs, waiting up to SECONDS, and prints the returned text and then each row of the returned
 * data set as "  name=value ...". A failure prints "error NUMBER: DESCRIPTION" and exits 1. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tolvern/tolvern_c.h"

/* Prints the failure of the last call on this thread; returns 1 for main. */
static int report(int32_t number) {
  size_t size = 0;
  const char* description = tolvern_error_description(&size);
  fprintf(stderr, "error %ld: %.*s\n", (long)number, (int)size, description);
  return 1;
}

/* The connect event: keeps the outcome (0 connected, else the error) for main. */
static int32_t on_connect(void* user, int32_t code, const char* error, size_t error_size) {
  (void)error;
  (void)error_size;
  *(int32_t*)user = code;
  return 0;
}

/* Prints each row of `table` on a line of its own. */
static int32_t print_rows(tolvern_dataset* table) {
  int32_t rows = 0;
  int32_t rc = tolvern_dataset_row_count(table, &rows);
  for (int32_t r = 1; rc == 0 && r <= rows; ++r) {
    tolvern_row* row = NULL;
    int32_t columns = 0;
    rc = tolvern_dataset_get_row(table, r, &row);
    if (rc == 0) rc = tolvern_row_column_count(row, &columns);
    printf(" ");
    for (int32_t c = 1; rc == 0 && c <= columns; ++c) {
      tolvern_column* column = NULL;
      const char* name = NULL;
      size_t name_size = 0;
      const char* value = NULL;
      size_t value_size = 0;
      rc = tolvern_row_get_column(row, c, &column);
      /* Two texts read through one handle: the first is printed before the second is read. */
      if (rc == 0) rc = tolvern_column_get_name(column, &name, &name_size);
      if (rc == 0) printf(" %.*s=", (int)name_size, name);
      if (rc == 0) rc = tolvern_column_get_value(column, &value, &value_size);
      if (rc == 0) printf("%.*s", (int)value_size, value);
      tolvern_column_free(column);
    }
    printf("\n");
    tolvern_row_free(row);
  }
  return rc;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: c_client HOST PORT SECONDS RPCID [VALUE...]\n");
    return 2;
  }
  const char* host = argv[1];
  const int32_t port = (int32_t)atoi(argv[2]);
  const int32_t seconds = (int32_t)atoi(argv[3]);
  const int32_t rpc_id = (int32_t)atoi(argv[4]);
  enum { kMaxValues = 16 };
  tolvern_text values[kMaxValues];
  size_t value_count = 0;
  for (int i = 5; i < argc && value_count < kMaxValues; ++i, ++value_count) {
    values[value_count].data = argv[i];
    values[value_count].size = strlen(argv[i]);
  }

  tolvern_loop* loop = NULL;
  tolvern_client* client = NULL;
  tolvern_dataset* returned = NULL;
  int status = 1;
  int32_t connected = -1; /* the connect event's code, once it came */
  int32_t rc = tolvern_loop_current(&loop);
  if (rc == 0) rc = tolvern_client_create(&client);
  if (rc == 0) rc = tolvern_client_on_connect(client, on_connect, &connected);
  if (rc == 0) rc = tolvern_client_connect(client, host, strlen(host), port);
  /* The outcome arrives from the loop: run it until the connect event came. */
  while (rc == 0 && connected == -1) rc = tolvern_loop_run_one(loop, 100, NULL);
  if (rc != 0) {
    status = report(rc);
  } else if (connected != 0) {
    fprintf(stderr, "cannot connect to %s:%ld: error %ld\n", host, (long)port, (long)connected);
  } else {
    static const char hello[] = "hello from C";
    const char* reply = NULL;
    size_t reply_size = 0;
    rc = tolvern_client_send_message(client, 1001, hello, sizeof hello - 1, 0);
    if (rc == 0)
      rc = tolvern_client_rpc(client, rpc_id, seconds, values, value_count, &reply, &reply_size,
                              &returned);
    if (rc == 0) {
      printf("%.*s\n", (int)reply_size, reply);
      if (returned) rc = print_rows(returned); /* NULL: the reply had no data set */
    }
    status = rc == 0 ? 0 : report(rc);
  }
  tolvern_dataset_free(returned);
  tolvern_client_free(client);
  tolvern_loop_free(loop);
  return status;
}
