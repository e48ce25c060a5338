// The tray menu's shape and its labels in the six interface languages.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "ui/tray.hpp"

namespace bf::ui {

namespace shell = platform::shell;

namespace {

const std::map<std::string, TrayStrings>& tray_translations() {
  static const std::map<std::string, TrayStrings> table = {
      {"en",
       {"Cancel", "Check for Updates...", "Copy Last Transcript", "Language pack", "Quit",
        "⚠ Shortcuts blocked by Secure Input", "Settings...", "Start dictation", "Stop dictation",
        "Unload language pack"}},
      {"es",
       {"Cancelar", "Buscar actualizaciones...", "Copiar la última transcripción", "Paquete de idioma", "Salir",
        "⚠ Atajos bloqueados por Secure Input", "Ajustes...", "Iniciar dictado", "Detener dictado",
        "Liberar el paquete de idioma"}},
      {"he",
       {"ביטול", "בדוק עדכונים...", "העתק את התמלול האחרון", "חבילת שפה", "יציאה",
        "⚠ קיצורי המקשים חסומים על ידי Secure Input", "הגדרות...", "התחלת הכתבה", "עצירת הכתבה",
        "פריקת חבילת השפה"}},
      {"hi",
       {"रद्द करें", "अपडेट जांचें...", "पिछला ट्रांसक्रिप्ट कॉपी करें", "भाषा पैक", "बाहर निकलें",
        "⚠ Secure Input ने शॉर्टकट ब्लॉक किए हैं", "सेटिंग...", "डिक्टेशन शुरू करें", "डिक्टेशन रोकें",
        "भाषा पैक अनलोड करें"}},
      {"ar",
       {"إلغاء", "التحقق من وجود تحديثات...", "نسخ آخر نص تم تفريغه", "حزمة اللغة", "إنهاء",
        "⚠ الاختصارات محجوبة بواسطة Secure Input", "الإعدادات...", "بدء الإملاء", "إيقاف الإملاء",
        "إلغاء تحميل حزمة اللغة"}},
      {"zh",
       {"取消", "检查更新...", "复制最新转录", "语言包", "退出", "⚠ 快捷键被 Secure Input 阻止", "设置...", "开始听写",
        "停止听写", "卸载语言包"}},
  };
  return table;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::vector<std::string> split_dash(const std::string& s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find('-', start);
    parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

std::string resolve_ui_language(std::string_view app_language, const std::optional<std::string>& system_locale) {
  if (!app_language.empty() && app_language != "system") return std::string(app_language);
  if (!system_locale || system_locale->empty()) return "en";
  std::string out = *system_locale;
  // POSIX locales carry an encoding and a modifier ("es_ES.UTF-8@euro") that are no part of
  // the language code.
  out = out.substr(0, out.find_first_of(".@"));
  if (out.empty() || out == "C" || out == "POSIX") return "en";
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

bool is_supported_ui_language(std::string_view code) {
  if (code.size() != 2) return false;
  std::string c = ascii_lower(code);
  for (auto k : {"en", "he", "zh", "es", "hi", "ar"})
    if (c == k) return true;
  return false;
}

TrayStrings tray_strings(const std::optional<std::string>& code_in) {
  const auto& table = tray_translations();
  std::string code = ascii_lower(code_in.value_or("en"));
  std::replace(code.begin(), code.end(), '_', '-');
  auto parts = split_dash(code);
  const std::string& base = parts.front();
  bool hant = false, hans = false, region_trad = false;
  for (const auto& p : parts) {
    hant = hant || p == "hant";
    hans = hans || p == "hans";
    region_trad = region_trad || p == "tw" || p == "hk" || p == "mo";
  }
  for (const auto& [key, labels] : table)
    if (key.size() == code.size() && ascii_lower(key) == code && is_supported_ui_language(key)) return labels;
  std::string fallback;
  if (base == "yue") fallback = hans ? "zh" : "zh-TW";
  else if (base == "zh") fallback = (hant || (region_trad && !hans)) ? "zh-TW" : "zh";
  else fallback = base;
  if (auto it = table.find(fallback); it != table.end() && is_supported_ui_language(fallback)) return it->second;
  return table.at("en");
}

std::pair<std::vector<shell::MenuItem>, std::string> build_tray_menu(const TrayMenuModel& m) {
  using Item = shell::MenuItem;
  using Kind = Item::Kind;
  const TrayStrings t = tray_strings(m.ui_language);
  auto item = [](std::string id, std::string text, bool enabled = true, std::string accel = {}) {
    Item i;
    i.kind = Kind::normal;
    i.id = std::move(id);
    i.text = std::move(text);
    i.enabled = enabled;
    i.accelerator = std::move(accel);
    return i;
  };
  const Item sep = Item::separator();
  std::optional<Item> warning;
  if (m.secure_input_warning)
    warning = item("secure_input_warning",
                   t.secure_input_warning.empty() ? tray_strings("en").secure_input_warning : t.secure_input_warning);
  const Item version = item("version", version_line(), false);
  // Ctrl stands where the other desktop's Command key stands.
  const Item settings_item = item("settings", t.settings, true, "Ctrl+,");
  const Item updates = item("check_updates", t.check_updates, m.update_checks_enabled);
  const Item copy = item("copy_last_transcript", t.copy_last_transcript);
  const Item quit = item("quit", t.quit, true, "Ctrl+Q");

  std::vector<Item> menu;
  if (!m.busy) {
    Item sub;
    sub.kind = Kind::submenu;
    sub.id = "model_submenu";
    sub.text = t.language_pack;
    for (const auto& e : m.models)
      if (e.id == m.selected_model) {
        sub.text = e.name;
        break;
      }
    for (const auto& e : m.models) {
      Item c;
      c.kind = Kind::check;
      c.id = "model_select:" + e.id;
      c.text = e.name;
      c.checked = e.id == m.selected_model;
      sub.children.push_back(std::move(c));
    }
    menu = {version, sep, item("toggle_dictation", t.start_dictation), sep, copy, sep, sub,
            item("unload_model", t.unload_model, m.model_loaded), sep, settings_item, updates, sep, quit};
  } else {
    menu = {version, sep, item("cancel", t.cancel), sep, copy, sep, settings_item, updates, sep, quit};
    if (m.recording) menu.insert(menu.begin() + 2, item("toggle_dictation", t.stop_dictation));
  }
  if (m.update_checks_locked)
    menu.erase(std::remove_if(menu.begin(), menu.end(), [](const Item& i) { return i.id == "check_updates"; }),
               menu.end());
  std::string tooltip = version_line();
  if (warning) {
    menu.insert(menu.begin() + 2, *warning);
    menu.insert(menu.begin() + 3, sep);
    tooltip = fmt::format("{} — {}", version_line(), warning->text);
  }
  return {menu, tooltip};
}

}  // namespace bf::ui
