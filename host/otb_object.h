// The output-table objects the modules drive through wobmth: the root from
// xobinit, managers, data, factoid and matrix tables, groups, title objects
// and open-table handles. Each kind has a real class record (hashed method
// buckets, a parent chain, a release operation) built once for the process;
// the objects and the text handles of a step live in the step's OtbState and
// are released with it. Closed tables go to the neutral model (otb_model.h),
// which is rendered to the print file and to the step's report.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "frame/wobmth.h"
#include "host/otb_model.h"
#include "host/run.h"

namespace qor::host::otb {

struct Object;

// What a module holds: the class word first, as wobmth reads it.
struct Handle {
  const ObjectClass* cls;
  Object* object;
};

enum class Kind { kRoot, kManager, kData, kFactoid, kMatrix, kGroup, kTitle, kOpen };

// A column's binding to the module's cell.
struct Binding {
  char* cell = nullptr;
  int type = kOtbDouble;
  int width = 0;       // characters of a by-reference or fixed text column
  int stride = 0;      // bytes the cell moves after each row
};

// One block of a matrix table.
struct Block {
  int rows = 0;
  int cols = 0;
  std::string layout;                  // storage letter, then format letter
  const double* values = nullptr;
  void* const* texts = nullptr;        // a block of text handles
  double (*element)(void*, int, int) = nullptr;
  void* element_data = nullptr;
  int ld = 0;
  Format format;
  std::string role;
  std::vector<std::string> row_labels;
  std::vector<std::string> col_labels;
};

struct Object {
  Handle handle{};
  Kind kind = Kind::kRoot;
  Object* parent = nullptr;            // the object that made it (the root has none)
  int message_set = 0;                 // manager: key 383
  Table table;                         // data, factoid, matrix
  std::vector<Binding> cells;          // data: one per column
  bool columns_ended = false;
  bool opened = false;
  bool closed = false;
  Object* target = nullptr;            // open handle: its table
  std::vector<Block> blocks;           // matrix object
  std::string text;                    // group display text; title object text
};

// Output-table state of one step.
class OtbState : public Resource {
 public:
  OtbState();
  ~OtbState() override;

  Object* make(Kind kind);
  // A new text handle holding text.
  void* make_text(std::string text);
  // The text behind a handle; null for a pointer that is no handle of this step.
  const std::string* text_of(const void* handle) const;

  Object* root = nullptr;
  int message_set = 0;                 // set of the newest manager
  std::vector<Object*> groups;         // open groups, outermost first
  std::vector<std::string> titles;     // title lines 1..n
  bool titles_due = true;              // print the titles before the next output
  // Note lines written while the titles were due, held so that the titles,
  // the notes and the table after them start a page together (a note alone
  // under the titles at a page's foot would have the titles printed twice).
  std::vector<std::string> held_notes;
  // The BY values of the group being analysed ("a=1 b=x"), set when the
  // step's input moves to a new BY group; printed once before the group's
  // first output and carried by each of its tables in the report.
  std::string by_line;
  // The BY group's number in the step's input (1 for the first group, a
  // group the procedure sets aside counted too); 0 without BY groups.
  int by_number = 0;
  bool by_due = false;
  // A BY group starts a new page with its first output.
  bool page_due = false;
  // The column headings a page that continues the table being written
  // repeats (null between tables).
  const std::vector<std::string>* continued = nullptr;
  // The name and report index of the last table of the BY group, which the
  // notes after it follow.
  std::string last_table;
  int last_table_index = -1;
  // MAKE requests (method 286): the tables of that name (upper case) are
  // written to the output data set as well, each BY group appended. A
  // request whose table the step never made is warned about at its end.
  struct MakeRequest {
    std::string table;                 // upper case
    void* data_set = nullptr;          // the output data set's handle
    std::string data_set_name;         // WORK.NAME
    bool made = false;
  };
  std::vector<MakeRequest> makes;

 private:
  std::deque<std::unique_ptr<Object>> objects_;
  std::deque<std::pair<uint32_t, std::string>> texts_;
};

// The current step's state.
OtbState& state();

// The class record of an object kind (root, manager, ...), for tests.
const ObjectClass* class_of(Kind kind);

// The step's input moved to its BY group number `number` (from 1), whose
// values read `text`.
void start_by_group(std::string text, int number);

// Writes a finished table to the print file and to the step's report.
void emit_table(Table table);
// Writes a note line to the print file and the step's notes.
void emit_note(const std::string& text);

}  // namespace qor::host::otb
