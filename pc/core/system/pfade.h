#pragma once
// Where this process and its user live on the machine, and the process's
// environment.
#include <filesystem>
#include <optional>
#include <string>

namespace tarnello::sys {

// The running program's own file; absent when the system cannot tell.
std::optional<std::filesystem::path> eigenes_programm();

// One environment variable; absent when it is not set (an empty value is set).
std::optional<std::string> umgebung(const std::string& name);
// Sets or removes one variable of this process's environment, which child
// processes inherit. Not safe beside another thread's getenv: call them
// before threads start. With ueberschreiben false a value already set stays.
void setze_umgebung(const std::string& name, const std::string& wert, bool ueberschreiben = true);
void entferne_umgebung(const std::string& name);
// The separator of folder lists such as PATH.
char listentrenner();

// The user's home folder: HOME when set and not empty, else the user
// database; on Windows USERPROFILE. Absent when the system cannot tell.
std::optional<std::filesystem::path> heimordner();
// The user's login name and this machine's host name; absent when the
// system cannot tell.
std::optional<std::string> benutzername();
std::optional<std::string> rechnername();
// The user's number as file names use it (the uid; 0 on Windows, where
// nothing is named after it).
unsigned benutzernummer();

// The per-user runtime folder (XDG_RUNTIME_DIR) when set and not empty.
std::optional<std::filesystem::path> laufzeitordner();
// A folder for a short-lived file that only this user may read. Linux: the
// runtime folder (XDG_RUNTIME_DIR, the user's own by its rule), else /tmp,
// where the file's own mode 0600 keeps the others out. Windows: LOCALAPPDATA
// (else the home folder), inside the user's profile, whose access list
// admits only the user, SYSTEM and the administrators; a file made there
// inherits that list, and a file mode means nothing there.
std::filesystem::path private_ablage();
// The folders for the user's roaming and local program data (Windows:
// APPDATA and LOCALAPPDATA); absent when not set or empty, always elsewhere.
std::optional<std::filesystem::path> programmdaten();
std::optional<std::filesystem::path> lokale_programmdaten();

}  // namespace tarnello::sys
