/*
 * Builds the settings window as three pages in a tab control whose tab bar stays hidden, and
 * connects its widgets to stored values and to the modules passed in. The constructor only creates
 * widgets and connections; FormCreate must run afterwards, because it sets the application
 * identity that names the storage folder. On the application page a widget's object name is also
 * the name of its stored value, so each edit is written at once and there is no save step. The
 * test page calls the Factorial client and the punch-file readers directly and puts their answers
 * in a read-only memo.
 */
#include "settings/tf_main.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <chrono>

#include "factorial/tdm_api_factorial.h"
#include "foundation/app_identity.h"
#include "foundation/tapi_registry.h"
#include "platform/error.h"
#include "platform/json_util.h"
#include "platform/text_file.h"
#include "punch/tdm_fitxers.h"
#include "settings/settings_ui.h"
#include "vendor/tdm_api_corvane_keep_alive.h"

#ifndef KAVRO_FACTORIAL_PUBLIC_URL
// A build that defines this macro itself keeps its own address; this value is used only when none
// is given.
#define KAVRO_FACTORIAL_PUBLIC_URL "https://api.factorialhr.com"
#endif

namespace kavro::settings {

const char* const kFactorialPublicUrl = KAVRO_FACTORIAL_PUBLIC_URL;

// Shared by both punch-path fields in DeclareSettings, for the directory and for the single file
// alike.
std::string PunchPathDefault() {
  return NativePath("c:\\");
}

namespace {

// Read at each call and not kept in a field: the pages and their handlers are built before
// FormCreate sets the identity, so a folder taken in the constructor would be too early.
std::string Folder() {
  return AppIdentity().ConfigFolder;
}

QLabel* GroupCaption(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  QFont f = l->font();
  f.setBold(true);
  l->setFont(f);
  l->setStyleSheet(QString("color: %1;").arg(kCaptionGreen));
  return l;
}

}  // namespace

// The modules are borrowed pointers and may be null, so they are tested before use. The bottom
// bar's signals are connected here, but the bar is initialised only later, in FormCreate.
TFMain::TFMain(TSettingsModules modules, QWidget* parent) : QWidget(parent), modules_(modules) {
  setObjectName("TFMain");
  setWindowTitle("Form3");
  setWindowIcon(MakeIcon(IconKind::Config));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  tc_ = new QTabWidget(this);
  tc_->setObjectName("TC");
  tc_->setDocumentMode(true);
  tc_->tabBar()->hide();
  // The pages are created without a parent; addTab hands them to the tab control, which owns them
  // from then on.
  ti_config_ = new QWidget;
  ti_config_->setObjectName("TI_config");
  ti_aplicacio_ = new QWidget;
  ti_aplicacio_->setObjectName("TI_aplicacio");
  ti_test_ = new QWidget;
  ti_test_->setObjectName("TI_test");
  tc_->addTab(ti_config_, "Config");
  tc_->addTab(ti_aplicacio_, "Aplicacio");
  tc_->addTab(ti_test_, "Test");
  layout->addWidget(tc_, 1);

  auto* config_layout = new QVBoxLayout(ti_config_);
  config_layout->setContentsMargins(0, 0, 0, 0);
  fapp_config_ = new TFAppConfig(ti_config_);
  config_layout->addWidget(fapp_config_);
  if (modules_.vendor) {
    // The lambdas copy this pointer, so the vendor module must live as long as the settings frame
    // can ask for a version. Without a vendor module no version source is set.
    TDM_apiCorvaneKeepAlive* vendor = modules_.vendor;
    fapp_config_->SetVersionSource({[vendor] { return vendor->VendorConfigured(); },
                                    [vendor](const std::string& a, std::string& v, std::string& t) {
                                      return vendor->UltimaVersio(a, v, t);
                                    }});
  }

  bottom_ = new TFAppBottomPanel(this);
  layout->addWidget(bottom_);
  connect(bottom_->Btn_AccesAplicacio(), &QPushButton::clicked, this,
          [this] { FAppConfigBtn_AccesAplicacioClick(); });
  connect(bottom_->imgConfig(), &QToolButton::clicked, this, [this] { imgConfigClick(); });
  connect(bottom_->imgSettings(), &QToolButton::clicked, this, [this] { imgAplicacioClick(); });
  connect(bottom_->imgTest(), &QToolButton::clicked, this, [this] { imgTestClick(); });

  BuildApplicationPage();
  BuildTestPage();
}

void TFMain::BuildApplicationPage() {
  auto* layout = new QVBoxLayout(ti_aplicacio_);
  layout->setContentsMargins(12, 12, 12, 12);
  layout->setSpacing(10);
  l_aplicacio_header_ = new QLabel(ti_aplicacio_);
  l_aplicacio_header_->setObjectName("L_aplicacio_header");
  StyleHeaderLabel(l_aplicacio_header_);
  layout->addWidget(l_aplicacio_header_);

  auto* lbi = new QGroupBox(ti_aplicacio_);
  lbi->setObjectName("LBI_Config");
  auto* box = new QVBoxLayout(lbi);
  box->setContentsMargins(16, 10, 16, 14);
  box->setSpacing(6);
  QLabel* l_config = GroupCaption("Configuration Parameters", lbi);
  l_config->setObjectName("L_Config");
  l_config->setToolTip("in = Check-In / out = Check-Out / io = Check in & out");
  box->addWidget(l_config);

  // Makes a check box whose object name is also the name of its stored value; renaming the widget
  // would therefore lose the setting already stored. The signal toggled also fires when code
  // changes the state, which is why the loading code in FAppConfigBtn_AccesAplicacioClick blocks
  // signals.
  auto check = [&](const char* name, const QString& caption) {
    auto* cb = new QCheckBox(caption, lbi);
    cb->setObjectName(name);
    connect(cb, &QCheckBox::toggled, this, [this, cb](bool on) {
      Guarded(this, [&] { TAPIRegistry::SetBool(Folder(), S(cb->objectName()), on); });  // SelectedChange
    });
    box->addWidget(cb);
    return cb;
  };
  // Works like check, for text: textChanged writes the value after every change, so a half-typed
  // address list is stored as it stands. The row's left margin of 24 indents the field under its
  // check box.
  auto edit = [&](const char* name) {
    auto* e = new QLineEdit(lbi);
    e->setObjectName(name);
    e->setPlaceholderText("write emails, separated by commas");
    connect(e, &QLineEdit::textChanged, this, [this, e](const QString& text) {
      Guarded(this,
              [&] { TAPIRegistry::SetString(Folder(), S(e->objectName()), S(text)); });  // EditChangeTracking
    });
    auto* row = new QHBoxLayout;
    row->setContentsMargins(24, 0, 0, 4);
    row->addWidget(e);
    box->addLayout(row);
    return e;
  };
  cb_use_debug_info_ = check("CB_use_debug_info_in_log_file", "Use DEBUG info in LOG file");
  cb_service_not_working_ =
      check("CB_send_email_on_service_not_working", "Inform by eMail on \"Service not Working\":");
  e_service_not_working_ = edit("E_send_email_on_service_not_working");
  cb_forced_attendance_ =
      check("CB_send_email_on_forced_attendance", "Inform by eMail on \"Forced Attendance\":");
  e_forced_attendance_ = edit("E_send_email_on_forced_attendance");
  layout->addWidget(lbi);
  layout->addStretch(1);
}

void TFMain::BuildTestPage() {
  auto* layout = new QVBoxLayout(ti_test_);
  layout->setContentsMargins(10, 10, 10, 10);
  layout->setSpacing(8);
  auto* header = new QLabel("Test API", ti_test_);
  header->setObjectName("L_test_header");
  StyleHeaderLabel(header);
  layout->addWidget(header);

  // A nonzero tag marks a clock button: it gets the narrower minimum width and is connected to the
  // shared clock handler, which reads the tag back from the property. With tag 0 the caller has to
  // connect the button itself, as the first row does.
  auto button = [this](const char* name, const QString& text, int tag = 0) {
    auto* b = new QPushButton(text, ti_test_);
    b->setObjectName(name);
    b->setFixedHeight(28);
    b->setMinimumWidth(tag ? 80 : 112);
    if (tag) {
      b->setProperty("tag", tag);
      connect(b, &QPushButton::clicked, this, [this, b] { Btn_test_post_clock_inoutClick(b); });
    }
    return b;
  };

  auto* row1 = new QHBoxLayout;
  QPushButton* read = button("Btn_read_files", "Read Files");
  QPushButton* employees = button("Btn_test_get_employees", "Get Employees");
  QPushButton* clear = button("Btn_test_clear", "Clear");
  connect(read, &QPushButton::clicked, this, [this] { Btn_read_filesClick(); });
  connect(employees, &QPushButton::clicked, this, [this] { Btn_test_get_employeesClick(); });
  connect(clear, &QPushButton::clicked, this, [this] { Btn_test_clearClick(); });
  row1->addWidget(read);
  row1->addWidget(employees);
  row1->addStretch(1);
  row1->addWidget(clear);
  layout->addLayout(row1);

  auto* clock_box = new QGroupBox(ti_test_);
  clock_box->setObjectName("GB_test_clock");
  auto* clock_layout = new QVBoxLayout(clock_box);
  clock_layout->setContentsMargins(10, 8, 10, 10);
  clock_layout->setSpacing(6);
  clock_layout->addWidget(GroupCaption("CLOCK EVENT", clock_box));
  auto* row2 = new QHBoxLayout;
  e_test_employee_id_ = new QLineEdit(clock_box);
  e_test_employee_id_->setObjectName("E_test_employee_id");
  e_test_employee_id_->setPlaceholderText("employee_id");
  // Accepts digits only, and also an empty field, since the pattern allows zero digits. The text
  // goes on to ClockBody as a string, so no integer range applies here.
  e_test_employee_id_->setValidator(
      new QRegularExpressionValidator(QRegularExpression("[0-9]*"), e_test_employee_id_));
  e_test_employee_id_->setFixedWidth(110);
  e_test_observations_ = new QLineEdit(clock_box);
  e_test_observations_->setObjectName("E_test_observations");
  e_test_observations_->setPlaceholderText("obsrvations");
  row2->addWidget(e_test_employee_id_);
  row2->addWidget(e_test_observations_, 1);
  clock_layout->addLayout(row2);
  auto* row3 = new QHBoxLayout;
  row3->setSpacing(6);
  // The lambda creates the buttons on the page, so each is moved into the group box before it
  // joins the row. The tags follow the handler's switch and not the position: the row reads 1, 2,
  // 5, 3, 4.
  for (QPushButton* b :
       {button("Btn_test_post_clock_in", "clock-in", 1), button("Btn_test_post_clock_out", "clock-out", 2),
        button("Button1", "toggle", 5), button("Btn_test_port_break_start", "(bk) start", 3),
        button("Btn_test_port_break_end", "(bk) end", 4)}) {
    b->setParent(clock_box);
    row3->addWidget(b, 1);
  }
  clock_layout->addLayout(row3);
  layout->addWidget(clock_box);

  m_test_ = new QPlainTextEdit(ti_test_);
  m_test_->setObjectName("M_test");
  m_test_->setReadOnly(true);
  m_test_->setLineWrapMode(QPlainTextEdit::NoWrap);
  QFont mono("DejaVu Sans Mono");
  mono.setStyleHint(QFont::Monospace);
  mono.setPixelSize(11);
  m_test_->setFont(mono);
  layout->addWidget(m_test_, 1);
}

// The identity comes first because the header text and Folder() read it. If Inicialitzar returns
// false, the method ends there, with no settings declared and the bottom bar not initialised.
bool TFMain::FormCreate() {
  SetAppIdentity("VELTRANO", "Veltrano", "V.2.0.2", ">> Parameters VELTRANO >>", true);
  l_aplicacio_header_->setText(Q(AppIdentity().AppName));
  tc_->tabBar()->hide();
  if (!fapp_config_->Inicialitzar(this, false, bottom_->Btn_AccesAplicacio(), 550, 605)) return false;
  tc_->setCurrentWidget(ti_config_);
  Guarded(this, [&] { DeclareSettings(); });
  Guarded(this, [&] {
    bottom_->Inicialitzar(tc_, ti_config_, ti_aplicacio_, ti_test_, nullptr, nullptr,
                          TFHelp::helpMultiLanguage);
  });
  fapp_config_->VisualitzarSettings(false, false);
  // The first refresh came before the items existed: a running service locks them from the start.
  fapp_config_->Btn_ServiceClick(nullptr);
  return true;
}

// Declares the fields of the configuration page. The names given here are the keys under which
// other code looks the values up; Btn_read_filesClick, for one, reads "tipus_fitxer", so a rename
// has to be made in both places.
void TFMain::DeclareSettings() {
  using OD = TOpenDialog_File_or_Directory;
  TFAppConfig* f = fapp_config_;
  f->API_FieldCombobox("file-id", "ID from File", "id", "id;company_identifier");
  f->API_FieldCombobox("select_file_of_directory", "Select \"File\" or \"Files from Directory\"",
                       "select_directory", "select_directory;select_file");
  f->API_OpenDialogField("punch-file-directory", "PUNCH \"Files from Directory\"", Q(PunchPathDefault()),
                         OD::OD_Directory);
  f->API_OpenDialogField("punch-file", "PUNCH \"File\"", Q(PunchPathDefault()), OD::OD_File);
  // The inner quotes are part of the value: Btn_read_filesClick compares the stored text with them
  // included. A new type needs an entry in this semicolon-separated list and a matching branch
  // there.
  f->API_FieldCombobox("tipus_fitxer", "Select File Type", "\"ZKTeco A\"", "\"ZKTeco A\";\"Hanvon A\"");
  f->API_Multi_APIKey("factorial", "Multi-Account Access FACTORIAL with API-Key", kFactorialPublicUrl, false);
  f->TimerPeriodically_Afegir("refresh-punch", "Refresh punch", 0, 10, false, "", false, 0, 5);
  f->TimerPeriodically_Afegir("refresh-users", "Refresh users", 0, 30, false, "", false, 0, 2);
}

// The shutdown work runs before the base class handles the event, while the frame and its widgets
// still exist.
void TFMain::closeEvent(QCloseEvent* event) {
  FormClose();
  QWidget::closeEvent(event);
}

void TFMain::FormClose() {
  if (closed_) return;
  // Set before the call to Tancar, so that a second close, or one that arrives while Tancar is
  // running, does nothing. A failure in Tancar is not tried again either.
  closed_ = true;
  Guarded(this, [&] { fapp_config_->Tancar(this, true); });
}

// Loads the stored options into the application page and then shows it. All steps share one
// lambda, so an exception from OAuth2 or from reading a text value skips the rest, and the page
// does not change.
void TFMain::FAppConfigBtn_AccesAplicacioClick() {
  Guarded(this, [&] {
    if (modules_.factorial) modules_.factorial->OAuth2();
    auto reg = TAPIRegistry::Create(Folder(), true);
    for (QCheckBox* cb : {cb_use_debug_info_, cb_service_not_working_, cb_forced_attendance_}) {
      bool on = false;
      // A check box value that can't be read counts as off and the loop goes on with the next box.
      // The text fields below have no such fallback.
      try {
        on = reg->ReadBool(S(cb->objectName()));
      } catch (...) {
      }
      // Without the blocker setChecked would fire toggled and write the value straight back; after
      // a failed read that would store "off" as if the user had chosen it. The text fields are
      // blocked for the same reason.
      const QSignalBlocker block(cb);
      cb->setChecked(on);
    }
    for (QLineEdit* e : {e_service_not_working_, e_forced_attendance_}) {
      const QSignalBlocker block(e);
      e->setText(Q(reg->ReadString(S(e->objectName()))));
    }
    tc_->setCurrentWidget(ti_aplicacio_);
  });
}

// Refreshes the frame with the same arguments as FormCreate before the page comes to the front.
void TFMain::imgConfigClick() {
  fapp_config_->VisualitzarSettings(false, false);
  tc_->setCurrentWidget(ti_config_);
}

// Only switches the page; the stored options are loaded in FAppConfigBtn_AccesAplicacioClick.
void TFMain::imgAplicacioClick() {
  tc_->setCurrentWidget(ti_aplicacio_);
}

void TFMain::imgTestClick() {
  tc_->setCurrentWidget(ti_test_);
}

// ---------------------------------------------------------------------------------------------
// Test page.

void TFMain::AppendToMemo(const QString& text) {
  // Only one final line break is dropped: "a\r\nb\r\n" is shown as two lines, while "a\r\n\r\n"
  // keeps an empty line after "a".
  QString t = text;
  t.replace("\r\n", "\n");
  if (t.endsWith('\n')) t.chop(1);  // the memo's own line break ends it
  m_test_->appendPlainText(t);
}

void TFMain::Btn_test_clearClick() {
  m_test_->clear();
}

// Lists the employees of account 1, one request per page, and shows each page as it arrives. An
// exception on a later page leaves the earlier pages in the memo and ends the loop with a message.
void TFMain::Btn_test_get_employeesClick() {
  m_test_->clear();
  try {
    if (!modules_.factorial) throw Error("no Factorial client");
    const std::string endpoint = TAPIRegistry::GetString(Folder(), "endpoint_employees");
    // The loop has no upper limit of its own; the answer decides when it ends. With 250 employees
    // and full pages of 100, page 3 would be the last, once its has_next_page is false.
    for (int page = 1;; ++page) {
      const std::string answer =
          modules_.factorial->Get(1, endpoint + "?limit=100&page=" + std::to_string(page), false);
      // The line breaks go into a copy made for display. The paging below parses the untouched
      // answer.
      QString readable = Q(answer);
      readable.replace("{\"id\"", "\r\n\"{\"id\"");
      readable.replace("\"full_name\"", "\r\n  \"full_name\"");
      AppendToMemo(readable);
      const ordered_json parsed = ParseJson(answer, /*allow_exceptions=*/false);
      if (parsed.is_discarded()) break;
      // Another page is requested only if the flag exists, is a boolean and is true. A missing
      // flag, or one of another type such as the text "true", ends the loop, as does an answer
      // that isn't JSON.
      const ordered_json* next = FindPath(parsed, "meta.has_next_page");
      if (!next || !next->is_boolean() || !next->get<bool>()) break;
    }
  } catch (...) {
    ShowMessage(this, Q("ERROR \"/api/v1/employees\":" + CurrentExceptionMessage()));
  }
}

void TFMain::Btn_test_post_clock_inoutClick(QPushButton* button) {
  // A button without the property gives 0 here and so ends in the default branch, before anything
  // is sent.
  const int tag = button->property("tag").toInt();
  const char* value = nullptr;
  switch (tag) {
    case 1:
      value = "endpoint_clock_in";
      break;
    case 2:
      value = "endpoint_clock_out";
      break;
    case 3:
      value = "endpoint_break_start";
      break;
    case 4:
      value = "endpoint_break_end";
      break;
    case 5:
      value = "endpoint_toggle";
      break;
    default:
      AppendToMemo("ERROR: Unknown Button");
      return;
  }
  // Declared outside the try block so that the message can name the endpoint; it is still empty if
  // the lookup itself failed.
  std::string endpoint;
  try {
    endpoint = TAPIRegistry::GetString(Folder(), value);
    if (!modules_.factorial) throw Error("no Factorial client");
    // The time comes from the client's own clock, and the same instant fills both time arguments
    // of ClockBody.
    const SystemTime now = modules_.factorial->clock().Now();
    // The flag for the observations is true for clock-in (1) and break start (3), and false for
    // clock-out (2), break end (4) and toggle (5).
    const std::string body = TDM_apiFACTORIAL::ClockBody(
        now, now, S(e_test_employee_id_->text()),
        TDM_apiFACTORIAL::TestPageObservations(S(e_test_observations_->text()), tag == 1 || tag == 3));
    AppendToMemo(Q(modules_.factorial->Post(1, endpoint, body)));
  } catch (...) {
    ShowMessage(this, Q("ERROR \"" + endpoint + "\":" + CurrentExceptionMessage()));
  }
}

// Works in two stages: a failure while collecting the paths ends the run, while a failure in one
// file is reported and the next file still gets its turn.
void TFMain::Btn_read_filesClick() {
  m_test_->clear();
  std::vector<std::string> files;
  try {
    // The loop below uses the module without testing it again; this check and the return in the
    // handler make that possible.
    if (!modules_.fitxers) throw Error("no punch-file module");
    modules_.fitxers->GetFileOrFileList(files);
  } catch (...) {
    ShowMessage(this, Q("ERROR \"ReadFiles\":" + CurrentExceptionMessage()));
    return;
  }
  // Listing mode: the readers decode and report; nothing is sent and nothing on disk changes.
  for (const std::string& path : files) {
    AppendToMemo(Q(path));
    try {
      // Looked up inside the loop and its try block, so a missing or unknown type is reported once
      // for each file, not once for the run.
      const std::string tipus = TAPIRegistry::GetString(Folder(), "tipus_fitxer");
      if (tipus == "\"ZKTeco A\"")
        AppendToMemo(Q(modules_.fitxers->ReadFilePunchs_ZKTECO_A(path, false)));
      else if (tipus == "\"Hanvon A\"")
        AppendToMemo(Q(modules_.fitxers->ReadFilePunchs_HANVON_A(path, false, "")));
      else
        ShowMessage(this, Q("ERROR: [" + tipus + "] IS AN UNKNOWN TYPE"));
    } catch (...) {
      ShowMessage(this, Q("ERROR \"ReadFiles.File=" + path + "\":" + CurrentExceptionMessage()));
    }
  }
}

}  // namespace kavro::settings
