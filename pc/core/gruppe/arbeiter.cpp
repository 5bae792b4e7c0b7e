#include "core/gruppe/arbeiter.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "core/basis/log.h"
#include "core/kamera/bewegung.h"
#include "core/kamera/onvif.h"
#include "core/kamera/profil.h"
#include "core/system/netz.h"

namespace tarnello {
namespace {

// The worker logs as part of its node.
constexpr std::string_view L = "tarnello.knoten";

// The worker's view of a real OnvifKlient.
class OnvifEreignisKlient : public EreignisKlient {
 public:
  explicit OnvifEreignisKlient(const KameraZugang& z)
      : k_(z.ip, z.benutzer, z.passwort.klartext(), z.port, z.pfad) {}
  OnvifKlient& klient() { return k_; }
  void entdecke_dienste() override { k_.entdecke_dienste(); }
  bool hat_abo() const override { return k_.pullpoint().has_value(); }
  void abonnieren(int laufzeit_s) override { k_.abonnieren(laufzeit_s); }
  bool braucht_verlaengerung() const override { return k_.braucht_verlaengerung(); }
  void verlaengern() override { k_.verlaengern(); }
  std::vector<std::pair<std::string, bool>> ziehe(double timeout_s) override { return k_.ziehe(timeout_s); }
  void abbestellen() override { k_.abbestellen(); }

 private:
  OnvifKlient k_;
};

// One camera's worker, on its own thread.
class Arbeiter {
 public:
  explicit Arbeiter(Knotensicht& k) : k_(k) {}

 private:
  // What one worker keeps for its camera, on its own thread only.
  struct Arbeit {
    explicit Arbeit(const Profil& p) : profil(p), tracker(p) {}
    const Profil profil;
    Bewegungslage tracker;
    std::unique_ptr<EreignisKlient> klient;
    double naechste_pruefung = 0;
    bool erreichbar = false;  // the last reachability check's result
    double abgabe_seit = 0;   // when this device began handing the camera over
    bool bereit_gemeldet = false;
    double zuhoeren_bis = 0;
    std::optional<double> gewaehlt_seit;
    bool uebergabe_gewarnt = false;
    double letzter_erfolg = 0;
    // A refused login: no new login before this time; the next refusal waits twice as long.
    std::optional<double> anmeldung_ab;
    double anmeldung_pause = ANMELDUNG_PAUSE_S;
    // The current subscription has delivered a pull. Should the camera then
    // forget it (a reboot), the worker subscribes anew at once, but only
    // once until a pull works again: cameras limit their subscriptions.
    bool abo_bewaehrt = false;
  };

  std::string kennung(const Kamerastand& f) const { return k_.id() + "/" + f.zugang.id; }

  void sende_hallo_still() {
    try {
      k_.sende_hallo();
    } catch (const std::exception& e) {
      log::fehler(L, "Hallo senden fehlgeschlagen", e);
    }
  }

  // Three heartbeats wiederholung_s apart (UDP may lose packets). False when stopped.
  bool melde_dreimal() {
    for (int i = 0; i < 3; ++i) {
      if (i > 0 && warte(k_.takt().wiederholung_s())) return false;
      sende_hallo_still();
    }
    return true;
  }

  // The login was refused: wait before the next one, doubling each time.
  void anmeldung_abgelehnt(Kamerastand& f, Arbeit& a) {
    const double pause = a.anmeldung_pause;
    a.anmeldung_ab = mono() + pause;
    a.anmeldung_pause = std::min(pause * 2, ANMELDUNG_PAUSE_MAX_S);
    char text[48];
    std::snprintf(text, sizeof text, "%.0f", pause);
    log::warnung(L, kennung(f) + ": Anmeldung an der Kamera abgelehnt, naechster Versuch in " + text + " s");
  }
  void anmeldung_gelungen(Arbeit& a) {
    a.anmeldung_ab.reset();
    a.anmeldung_pause = ANMELDUNG_PAUSE_S;
  }

  void lasse_klient_los(Kamerastand& f, Arbeit& a) {
    f.gibt_ab = false;
    if (!a.klient) return;
    a.klient->abbestellen();
    a.klient.reset();
    a.tracker = Bewegungslage(a.profil);
  }

  // A client with the camera's service addresses; a failed discovery leaves
  // it on the device service address. Absent when the camera refused the login.
  std::unique_ptr<EreignisKlient> neuer_klient(Kamerastand& f, Arbeit& a) {
    std::unique_ptr<EreignisKlient> k = k_.neuer_klient(f.zugang);
    if (!k) throw KnotenFehler("Die Klient-Fabrik lieferte keinen Klienten");
    try {
      // Many cameras answer this without looking at the login, so it proves
      // nothing: only a subscription, renewal or pull resets the back-off.
      k->entdecke_dienste();
    } catch (const AnmeldungAbgelehnt&) {
      // Asking on with the same login only brings a lock-out closer.
      f.fehl.fetch_add(1);
      anmeldung_abgelehnt(f, a);
      return nullptr;
    } catch (const std::exception& e) {
      log::warnung(L, kennung(f) + ": GetCapabilities fehlgeschlagen (" + art(e) + "), nutze die Basis-URL");
    }
    return k;
  }

  // The own state from the tracker, announced when it changed.
  void eigene_lage(Kamerastand& f, Arbeit& a) {
    const double jetzt = mono();
    Lage neu;
    neu.bewegung = a.tracker.bewegung(jetzt);  // also expires stale topics
    neu.anlass = a.tracker.anlass;
    neu.seit = a.tracker.seit;
    neu.quelle = k_.id();
    k_.uebernimm(f, neu, true, false);
  }

  // One round of the worker; returns after its own wait.
  void runde(Kamerastand& f, Arbeit& a) {
    double jetzt = mono();
    if (jetzt >= a.naechste_pruefung) {
      a.erreichbar = k_.erreichbar(f.zugang);
      k_.setze_erreicht(f.zugang.id, a.erreichbar);
      a.naechste_pruefung = jetzt + k_.takt().erreichbar_s();
    }

    const bool b = k_.bereit(mono());
    if (b != a.bereit_gemeldet) {
      a.bereit_gemeldet = b;
      if (b) {
        a.zuhoeren_bis = mono() + k_.takt().zuhoeren_s();
        if (!melde_dreimal()) return;
      } else if (!k_.eine_kamera_fragt()) {
        sende_hallo_still();  // announces wach false; a polling one follows when its role drops
      }
    }

    const auto poller = k_.abrufer_fuer(f.zugang.id);
    if (mono() < a.zuhoeren_bis || poller != k_.id()) {
      if (gibt_weiter_ab(f, a, poller)) {
        abruf(f, a, true);
        return;
      }
      lasse_klient_los(f, a);
      const Rolle alt = f.rolle.load();
      if (alt != Rolle::liest) {
        f.rolle = Rolle::liest;
        if (alt == Rolle::fragt) {
          if (!melde_dreimal()) return;
        } else {
          sende_hallo_still();
        }
      }
      if (!poller) k_.uebernimm(f, Lage{}, false, true);
      a.gewaehlt_seit.reset();
      a.uebergabe_gewarnt = false;
      warte(0.05);
      return;
    }

    jetzt = mono();
    if (!a.gewaehlt_seit) a.gewaehlt_seit = jetzt;
    // The old poller first lets go of its subscription.
    if (f.rolle.load() != Rolle::fragt && k_.anderer_fragt(f.zugang.id)) {
      if (jetzt - *a.gewaehlt_seit <= k_.takt().stille_s()) {
        warte(0.05);
        return;
      }
      if (!a.uebergabe_gewarnt) {
        a.uebergabe_gewarnt = true;
        char text[160];
        std::snprintf(text, sizeof text, ": Partner meldet seit mehr als %.1f s noch 'fragt', uebernehme trotzdem",
                      k_.takt().stille_s());
        log::warnung(L, kennung(f) + text);
      }
    }

    if (a.anmeldung_ab && mono() < *a.anmeldung_ab) {
      // No login until the camera's patience is back.
      eigene_lage(f, a);
      warte(std::min(k_.takt().fehlerpause_s(), *a.anmeldung_ab - mono()));
      return;
    }

    if (!a.klient) {
      a.klient = neuer_klient(f, a);
      a.letzter_erfolg = mono();
      if (!a.klient) {
        if (!warte(k_.takt().fehlerpause_s())) eigene_lage(f, a);
        return;
      }
    }

    abruf(f, a, false);
  }

  // The device no longer elected goes on pulling while it hands the camera
  // over: the new poller waits until this one reports "liest" and only then
  // subscribes, so letting go at once would leave the camera unpulled for
  // that time, and a camera that gives each subscription its own events
  // shows nobody what happens meanwhile. It stops once another device
  // reports "fragt", when nobody is elected, when this one is asleep, cannot
  // reach the camera or has no subscription, and at the latest after
  // stille_s. True: this round pulls as the outgoing device.
  bool gibt_weiter_ab(Kamerastand& f, Arbeit& a, const std::optional<std::string>& poller) {
    if (!a.klient || !a.klient->hat_abo()) return false;
    if (f.rolle.load() != Rolle::fragt && !f.gibt_ab.load()) return false;
    if (!poller || *poller == k_.id() || mono() < a.zuhoeren_bis) return false;
    if (!k_.bereit(mono()) || !a.erreichbar || k_.anderer_fragt(f.zugang.id)) return false;
    if (!f.gibt_ab.load()) {
      a.abgabe_seit = mono();
      f.gibt_ab = true;  // before the role drops, so a running repeat goes on
      f.rolle = Rolle::liest;
      a.gewaehlt_seit.reset();
      a.uebergabe_gewarnt = false;
      if (!melde_dreimal()) return false;
      return true;
    }
    return mono() - a.abgabe_seit <= k_.takt().stille_s();
  }

  // The topic under which a motion taken over from the previous poller is
  // kept: no camera topic looks like it.
  static constexpr std::string_view UEBERNOMMEN = "\x01uebernommen";

  // Becoming the poller: a motion that the previous poller announced (and
  // this device mirrored) goes on, since the new subscription may never
  // report the start it missed. It ends as any motion does: when the
  // camera reports that reason again (on or off), or after the tracker's
  // time without a report.
  void uebernimm_gespiegelte_bewegung(Kamerastand& f, Arbeit& a) {
    const Lage l = k_.lage(f.zugang.id);
    if (!l.bewegung || !l.quelle || *l.quelle == k_.id() || !a.tracker.aktiv.empty()) return;
    a.tracker.aktiv[std::string(UEBERNOMMEN)] = mono();
    a.tracker.anlass = l.anlass;
    a.tracker.seit = l.seit ? l.seit : std::optional<double>(mono());
  }
  void vergiss_uebernommene(Arbeit& a, const std::vector<std::pair<std::string, bool>>& ev) {
    const auto it = a.tracker.aktiv.find(std::string(UEBERNOMMEN));
    if (it == a.tracker.aktiv.end()) return;
    for (const auto& e : ev) {
      const auto grund = a.profil.anlass(e.first);
      if (grund && grund == a.tracker.anlass) {
        a.tracker.aktiv.erase(it);
        return;
      }
    }
  }

  // Steps of one pull (subscribing, renewing when due, pulling, the own
  // state). `abgabe`: as the outgoing poller, whose role stays "liest".
  void abruf(Kamerastand& f, Arbeit& a, bool abgabe) {
    bool ereignisse = false;
    try {
      if (!a.klient->hat_abo()) {
        a.abo_bewaehrt = false;
        a.klient->abonnieren(a.profil.abo_laufzeit_s);
        anmeldung_gelungen(a);
      }
      if (!abgabe && f.rolle.load() != Rolle::fragt) {
        uebernimm_gespiegelte_bewegung(f, a);
        f.rolle = Rolle::fragt;
        f.gibt_ab = false;
        k_.sende_hallo();
      }
      if (a.klient->braucht_verlaengerung()) {
        try {
          a.klient->verlaengern();
          anmeldung_gelungen(a);
        } catch (const AnmeldungAbgelehnt&) {
          throw;
        } catch (const std::exception&) {
          a.klient->abbestellen();  // the next round subscribes anew
          return;
        }
      }
      auto ev = a.klient->ziehe(k_.takt().abruf_s());
      anmeldung_gelungen(a);
      f.ok.fetch_add(1);
      a.abo_bewaehrt = true;
      a.letzter_erfolg = mono();
      a.tracker.verarbeite(ev, a.letzter_erfolg);
      vergiss_uebernommene(a, ev);
      ereignisse = !ev.empty();
    } catch (const AnmeldungAbgelehnt&) {
      f.fehl.fetch_add(1);
      anmeldung_abgelehnt(f, a);
      // Cancelling would be one more refused login; the subscription
      // expires at the camera by itself, and the next login starts afresh.
      a.klient.reset();
      if (!warte(k_.takt().fehlerpause_s())) eigene_lage(f, a);  // the tracker only expires topics
      return;
    } catch (const std::exception& e) {
      f.fehl.fetch_add(1);
      log::debug(L, kennung(f) + ": Abruf fehlgeschlagen (" + art(e) + ")");
      if (a.abo_bewaehrt && dynamic_cast<const AboUnbekannt*>(&e)) {
        // A camera that restarted has forgotten a subscription that worked:
        // the next round subscribes anew, without waiting out the 60 s.
        log::info(L, kennung(f) + ": Kamera kennt das Abonnement nicht mehr, abonniere neu");
        a.abo_bewaehrt = false;
        a.klient->abbestellen();
        a.letzter_erfolg = mono();
        eigene_lage(f, a);  // the tracker only expires topics
        return;
      }
      if (mono() - a.letzter_erfolg > k_.takt().neu_abonnieren_s()) {
        a.klient->abbestellen();  // the next round subscribes anew
        a.letzter_erfolg = mono();
      }
      if (!warte(k_.takt().fehlerpause_s())) eigene_lage(f, a);  // the tracker only expires topics
      return;
    }
    // Once the new poller has its subscription, its state is the one that
    // counts: announcing this one now would only contradict it.
    if (abgabe && k_.anderer_fragt(f.zugang.id)) return;
    eigene_lage(f, a);
    if (ereignisse) warte(k_.takt().pause_nach_meldung_s());
  }

 public:
  // Runs until the node's stop signal; at an orderly end cancels the subscription.
  void arbeite(Kamerastand& f) {
    Profil profil;
    if (f.zugang.profil) {
      profil = *f.zugang.profil;
    } else {
      profil.id = "generic";
      log::warnung(L, kennung(f) + ": kein Kameraprofil, kein Ereignis wird erkannt");
    }
    Arbeit a(profil);
    a.letzter_erfolg = mono();
    while (!k_.gestoppt()) {
      try {
        runde(f, a);
      } catch (const std::exception& e) {
        log::fehler(L, "Arbeiter " + kennung(f) + ": Durchlauf fehlgeschlagen", e);
        warte(k_.takt().fehlerpause_s());
      } catch (...) {
        log::fehler(L, "Arbeiter " + kennung(f) + ": Durchlauf fehlgeschlagen");
        warte(k_.takt().fehlerpause_s());
      }
    }
    // Only an orderly stop cancels: after a silent one the subscription
    // expires at the camera by itself.
    if (a.klient && k_.abschied()) {
      try {
        a.klient->abbestellen();
      } catch (const std::exception& e) {
        log::fehler(L, "Arbeiter " + kennung(f) + ": Abbestellen beim Beenden fehlgeschlagen", e);
      } catch (...) {
        log::fehler(L, "Arbeiter " + kennung(f) + ": Abbestellen beim Beenden fehlgeschlagen");
      }
    }
  }

 private:
  double mono() const { return k_.mono(); }
  bool warte(double sekunden) { return k_.warte(sekunden); }

  Knotensicht& k_;
};

}  // namespace

// Opens a TCP connection with a time-out and closes it at once.
bool tcp_erreichbar(const std::string& ip, int port, double timeout_s) {
  if (port <= 0 || port > 65535) return false;
  const sys::Ergebnis<std::vector<sys::Adresse>> liste = sys::loese_auf(ip, static_cast<std::uint16_t>(port));
  if (!liste) return false;
  for (const sys::Adresse& a : liste.wert) {
    const sys::Ergebnis<sys::Socket> s = sys::Socket::tcp(a.familie, sys::Modus::nicht_blockierend);
    if (s && s.wert.verbinde(a, timeout_s)) return true;
  }
  return false;
}

std::unique_ptr<EreignisKlient> onvif_ereignisklient(const KameraZugang& zugang, std::function<double()> mono,
                                                     std::function<void(double)> schlafe,
                                                     const std::function<void(OnvifKlient&)>& anpassen) {
  auto k = std::make_unique<OnvifEreignisKlient>(zugang);
  if (mono) k->klient().uhr = std::move(mono);
  if (schlafe) k->klient().schlafe = std::move(schlafe);
  if (anpassen) anpassen(k->klient());
  return k;
}

void arbeite(Knotensicht& knoten, Kamerastand& kamera) { Arbeiter(knoten).arbeite(kamera); }

}  // namespace tarnello
