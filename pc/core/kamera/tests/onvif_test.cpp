/*
 * Checks the ONVIF camera client in three stages: the plain text and parse functions on fixed
 * strings, the client with its HTTP call, clocks and sleep replaced by lambdas, and the client
 * over real sockets against a camera double. In the second stage a request runs from the client
 * through its http member into a recorder, which stores it and returns a scripted answer, and the
 * test then compares the stored requests. In the third stage the double keeps its own protocol of
 * what arrived, and control messages queue events or switch on refusals. Renewing and pulling need
 * a subscription made before them, and service discovery decides where later media and event
 * requests go.
 */
#include "core/kamera/onvif.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/basis/log.h"
#include "tests/fixtures/kamera_double.h"

namespace tarnello {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The ampersand makes escaping visible: in the security header this name has to appear as
// admin&amp;co.
const std::string BENUTZER = "admin&co";
// Holds four of the five characters that xml_maskiere replaces.
const std::string PASSWORT = "Pw&<geheim>'42";

// ---- texts and the security header -----------------------------------------

TEST(OnvifText, EntitaetenUndZeichenreferenzen) {
  // Each row pairs raw text with its decoded form. References that name no valid character stay as
  // written: zero, the surrogate D800, and 1114112, which is hex 110000 and so one past the last
  // Unicode code point. A number too long for any integer type also stays, and a byte that is not
  // UTF-8 turns into the replacement character.
  struct Fall {
    const char* roh;
    const char* text;
  } faelle[] = {
      {"rtsp://h/x?channel=1&amp;subtype=0", "rtsp://h/x?channel=1&subtype=0"},
      {"&lt;&gt;&quot;&apos;&amp;", "<>\"'&"},
      {"&amp;lt;", "&lt;"},  // decoded once, not twice
      {"&#38;&#x26;&#X26;", "&&&"},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"&#0;&#xD800;&#1114112;&#x;&#12a;", "&#0;&#xD800;&#1114112;&#x;&#12a;"},
      {"&#99999999999999999999999;", "&#99999999999999999999999;"},
      {"a & b &unbekannt; &", "a & b &unbekannt; &"},
      {"kaputt\xFF", "kaputt\xEF\xBF\xBD"},
  };
  for (const auto& f : faelle) EXPECT_EQ(detail::xml_text(f.roh), f.text) << f.roh;
  EXPECT_EQ(detail::xml_maskiere("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
}

TEST(OnvifText, ZeitUndZahl) {
  // The fraction is cut, not rounded: 1704164645.9 still gives second 05, and the milliseconds are
  // written as 000.
  EXPECT_EQ(detail::utc_text(1704164645.9), "2024-01-02T03:04:05.000Z");
  EXPECT_EQ(detail::utc_text(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(detail::zahl_text(2), "2");
  EXPECT_EQ(detail::zahl_text(0.5), "0.5");
  // Trailing zeros may go only after a decimal point: 10 must not shrink to 1. These texts end up
  // in durations such as PT45S and PT0.5S.
  EXPECT_EQ(detail::zahl_text(10), "10");
}

// The digest depends only on nonce, creation time and password, so fixing all three makes it a
// constant that can be compared with an independent calculation.
TEST(OnvifSicherheit, DigestNachUsernameTokenProfil) {
  Bytes nonce;
  for (int i = 0; i < 16; ++i) nonce.push_back(static_cast<std::uint8_t>(i));
  std::string k = detail::sicherheitskopf(BENUTZER, PASSWORT, nonce, "2024-01-02T03:04:05.000Z");
  // Reference computed with Python's hashlib:
  // b64(sha1(bytes(range(16)) + created + password))
  EXPECT_THAT(k, HasSubstr("#PasswordDigest\">R+XgJsVueLIuAGMN6tWMzwZlQIw=</wsse:Password>"));
  // The nonce travels as Base64 of the bytes 0 to 15, while the digest is taken over the raw
  // bytes. Hashing the Base64 text instead would change the digest above.
  EXPECT_THAT(k, HasSubstr("#Base64Binary\">AAECAwQFBgcICQoLDA0ODw==</wsse:Nonce>"));
  EXPECT_THAT(k, HasSubstr("<wsu:Created>2024-01-02T03:04:05.000Z</wsu:Created>"));
  EXPECT_THAT(k, HasSubstr("<wsse:Username>admin&amp;co</wsse:Username>"));
  EXPECT_THAT(k, Not(HasSubstr(PASSWORT)));
  EXPECT_THAT(k, Not(HasSubstr("mustUnderstand")));
  // Element order inside the token.
  auto u = k.find("wsse:Username"), p = k.find("wsse:Password"), n = k.find("wsse:Nonce"),
       c = k.find("wsu:Created");
  // find returns npos, the largest value, for a text that is missing, so a missing Created alone
  // would still satisfy this order. The check for the Created element above rules that out.
  EXPECT_TRUE(u < p && p < n && n < c);
}

// ---- the client against a scripted HTTP collaborator ------------------------

struct Aufnahme {
  // Requests in the order they were sent. Tests clear the list after a setup step so that they
  // count only what follows.
  std::vector<HttpAnfrage> anfragen;
  // Answer per action suffix; default is an empty 200 envelope.
  std::function<HttpAntwort(const HttpAnfrage&)> antwort = [](const HttpAnfrage&) {
    return HttpAntwort{200, {}, "<e:Envelope/>"};
  };
};

// Gives the SOAP action of a request, which is how the scripted answers tell the operations apart,
// as several of them share one URL.
std::string aktion_von(const HttpAnfrage& a) {
  for (const auto& [n, w] : a.kopf)
    if (n == "Content-Type") {
      auto p = w.find("action=\"");
      // Skips the 8 characters of the marker and drops the closing quote, hence 9 in the length;
      // action must therefore be the last parameter. For x; action="ab" the size is 14 and p is 3,
      // which leaves 14 - 3 - 9 = 2 characters, ab.
      return w.substr(p + 8, w.size() - p - 9);
    }
  return "";
}

// Builds a client whose outside effects are all under the test's control. The lambdas hold a
// reference to auf and a copy of the pointer uhr, so both targets must outlive the client. Because
// antwort is looked up at each call, a test can swap the script while the client is in use.
OnvifKlient klient_mit(Aufnahme& auf, double* uhr = nullptr) {
  OnvifKlient k("192.0.2.10", BENUTZER, PASSWORT, 8080, "/onvif/device_service");
  k.http = [&auf](const HttpAnfrage& a) {
    // Recorded before the answer is made, so an attempt whose answer throws is counted too; the
    // tests of repeated cancelling rely on this.
    auf.anfragen.push_back(a);
    return auf.antwort(a);
  };
  // The wall clock stands still, so two requests cannot differ merely because time has passed.
  k.wanduhr = [] { return 1704164645.0; };
  // Pauses between attempts return at once and do not slow the tests down.
  k.schlafe = [](double) {};
  // The client reads the test's variable at every call, so assigning to that variable moves time
  // forward.
  if (uhr) k.uhr = [uhr] { return *uhr; };
  return k;
}

// The address is wrapped in blanks and contains an escaped ampersand. The client has to use it
// trimmed and decoded, ending in id=7&s=x. Its path differs from the device service, which shows
// whether a request went to the subscription or to the service.
const char* ABO_ANTWORT =
    "<env:Envelope><env:Body><tev:CreatePullPointSubscriptionResponse><tev:SubscriptionReference>"
    "<wsa5:Address> http://192.0.2.10:8080/onvif/abo?id=7&amp;s=x </wsa5:Address>"
    "</tev:SubscriptionReference><wsnt:CurrentTime>2024-01-02T03:04:05Z</wsnt:CurrentTime>"
    "<wsnt:TerminationTime>2024-01-02T03:05:05Z</wsnt:TerminationTime>"
    "</tev:CreatePullPointSubscriptionResponse></env:Body></env:Envelope>";

// Makes nine calls in a fixed order and compares them one by one with the table below. The order
// matters: verlaengern, ziehe and abbestellen go to the address that abonnieren received.
TEST(OnvifKlient, JedeAnfrageMitZielAktionUndZeit) {
  Aufnahme auf;
  auf.antwort = [](const HttpAnfrage& a) {
    std::string akt = aktion_von(a);
    // Without an address in this answer abonnieren would throw, and the three calls after it would
    // have no target.
    if (akt.find("CreatePullPoint") != std::string::npos) return HttpAntwort{200, {}, ABO_ANTWORT};
    // Matches both GetStreamUri and GetSnapshotUri, the two calls that fail when the answer holds
    // no URI.
    if (akt.find("Uri") != std::string::npos)
      return HttpAntwort{200, {}, "<tt:Uri>rtsp://h/1</tt:Uri>"};
    return HttpAntwort{200, {}, "<e:Envelope/>"};
  };
  OnvifKlient k = klient_mit(auf);
  k.geraeteinfo(7);
  // The empty envelope names no services, so media and event requests stay on the device address;
  // that is why the table expects basis for them.
  k.entdecke_dienste();
  k.profile();
  k.stream_uri("a&b<c");
  k.snapshot_uri("p1");
  k.abonnieren(45);
  // Takes no duration and repeats the one given to abonnieren, so the renewal also asks for PT45S.
  k.verlaengern();
  // The HTTP time limit has to outlast the wait granted to the camera: 0.5 s of waiting gives a
  // limit of 8.5 s. With a limit no longer than the wait, a quiet camera would look like a failed
  // one.
  k.ziehe(0.5);
  k.abbestellen();

  const std::string basis = "http://192.0.2.10:8080/onvif/device_service";
  // Decoded form, as used for the URL. The same address inside the To header is escaped again,
  // with &amp; in place of the ampersand.
  const std::string abo = "http://192.0.2.10:8080/onvif/abo?id=7&s=x";
  // One row per call, in call order. inhalt is only a fragment that the body must contain, while
  // url, aktion and zeit have to match exactly.
  struct Erwartet {
    std::string url, aktion;
    double zeit;
    std::string inhalt;
  } erwartet[] = {
      {basis, std::string(NS_DEVICE) + "/GetDeviceInformation", 7,
       "<GetDeviceInformation xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>"},
      {basis, std::string(NS_DEVICE) + "/GetCapabilities", 15, "<Category>All</Category>"},
      {basis, std::string(NS_MEDIA) + "/GetProfiles", 15, "<GetProfiles xmlns="},
      {basis, std::string(NS_MEDIA) + "/GetStreamUri", 15,
       "<Stream xmlns=\"http://www.onvif.org/ver10/schema\">RTP-Unicast</Stream><Transport "
       "xmlns=\"http://www.onvif.org/ver10/schema\"><Protocol>RTSP</Protocol></Transport>"
       "</StreamSetup><ProfileToken>a&amp;b&lt;c</ProfileToken>"},
      {basis, std::string(NS_MEDIA) + "/GetSnapshotUri", 15, "<ProfileToken>p1</ProfileToken>"},
      {basis, std::string(NS_EVENTS) + "/EventPortType/CreatePullPointSubscriptionRequest", 15,
       "<InitialTerminationTime>PT45S</InitialTerminationTime>"},
      {abo, std::string(WSN_AKTION) + "/RenewRequest", 5,
       "<Renew xmlns=\"http://docs.oasis-open.org/wsn/b-2\"><TerminationTime>PT45S</TerminationTime>"},
      {abo, std::string(NS_EVENTS) + "/PullPointSubscription/PullMessagesRequest", 8.5,
       "<Timeout>PT0.5S</Timeout><MessageLimit>20</MessageLimit>"},
      {abo, std::string(WSN_AKTION) + "/UnsubscribeRequest", 5,
       "<Unsubscribe xmlns=\"http://docs.oasis-open.org/wsn/b-2\"/>"},
  };
  // Ends the test on a wrong count, since the loop indexes both lists by the same position.
  ASSERT_EQ(auf.anfragen.size(), std::size(erwartet));
  for (std::size_t i = 0; i < std::size(erwartet); ++i) {
    const auto& a = auf.anfragen[i];
    const auto& e = erwartet[i];
    SCOPED_TRACE(e.aktion);
    EXPECT_EQ(a.methode, "POST");
    EXPECT_EQ(a.url, e.url);
    EXPECT_EQ(aktion_von(a), e.aktion);
    EXPECT_DOUBLE_EQ(a.gesamt_s, e.zeit);
    EXPECT_THAT(a.inhalt, HasSubstr(e.inhalt));
    EXPECT_THAT(a.inhalt, HasSubstr("<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
                                    "xmlns:a=\"http://www.w3.org/2005/08/addressing\"><s:Header>"
                                    "<wsse:Security"));
    EXPECT_THAT(a.inhalt, Not(HasSubstr(PASSWORT)));
    // rfind with start 0 can match only at the very beginning, so npos means that the body does
    // not open with an XML declaration.
    EXPECT_EQ(a.inhalt.rfind("<?xml", 0), std::string::npos);
    // Only requests to the subscription address carry the To and Action headers. The comparison
    // below checks both directions: present there, absent for the services.
    bool an_abo = e.url == abo;
    const std::string kopf = "</wsse:Security><a:To s:mustUnderstand=\"1\">"
                             "http://192.0.2.10:8080/onvif/abo?id=7&amp;s=x</a:To><a:Action>" +
                             e.aktion + "</a:Action></s:Header>";
    EXPECT_EQ(a.inhalt.find(kopf) != std::string::npos, an_abo) << a.inhalt;
    // The exact count and the fixed positions mean that an additional or reordered HTTP header
    // fails here.
    EXPECT_EQ(a.kopf.size(), 2u);
    EXPECT_EQ(a.kopf[1], (std::pair<std::string, std::string>{"Connection", "close"}));
    EXPECT_EQ(a.kopf[0].second, "application/soap+xml; charset=utf-8; action=\"" + e.aktion + "\"");
  }
}

// Two identical calls under a stopped wall clock: what differs between them has to come from a
// fresh nonce.
TEST(OnvifKlient, JedeAnfrageNeueNonce) {
  Aufnahme auf;
  OnvifKlient k = klient_mit(auf);
  k.geraeteinfo();
  k.geraeteinfo();
  // Returns the marker together with the value up to the next tag. The marker is the same in both
  // bodies, so only the value can make the results differ. If the marker is missing, substr throws
  // and the test fails.
  auto nonce = [](const std::string& x) {
    auto p = x.find("#Base64Binary\">");
    return x.substr(p, x.find('<', p) - p);
  };
  auto digest = [](const std::string& x) {
    auto p = x.find("#PasswordDigest\">");
    return x.substr(p, x.find('<', p) - p);
  };
  ASSERT_EQ(auf.anfragen.size(), 2u);
  EXPECT_NE(nonce(auf.anfragen[0].inhalt), nonce(auf.anfragen[1].inhalt));
  EXPECT_NE(digest(auf.anfragen[0].inhalt), digest(auf.anfragen[1].inhalt));
}

TEST(OnvifKlient, StatusfehlerUndAbgelehnteAnmeldung) {
  // The expected outcome per answer. 401 and 403 mean a refused login by status alone, whereas 400
  // and 500 depend on the fault value in the body. A redirect such as 302 is an error as well, not
  // something to follow.
  struct Fall {
    long status;
    std::string inhalt;
    bool anmeldung;
    bool abo_unbekannt = false;
  } faelle[] = {
      {401, "", true},
      {403, "", true},
      {400, "<env:Fault><env:Subcode><env:Value>ter:NotAuthorized</env:Value></env:Subcode></env:Fault>",
       true},
      {500, "<s:Fault><s:Value>wsse:FailedAuthentication</s:Value></s:Fault>", true},
      {500, "<s:Fault><s:Value>ter:Action</s:Value></s:Fault>", false},
      {404, "", false},
      {302, "", false},
      {400, "<env:Fault><env:Subcode><env:Value>wsrf-rw:ResourceUnknownFault</env:Value></env:Subcode></env:Fault>",
       false, true},
      {500, "<s:Fault><s:Subcode><s:Value>a:DestinationUnreachable</s:Value></s:Subcode></s:Fault>", false, true},
  };
  // Lives across the whole loop, so the check at the end covers the log output of every case and
  // operation.
  log::Mitschnitt m;
  for (const auto& f : faelle) {
    Aufnahme auf;
    auf.antwort = [&f](const HttpAnfrage&) { return HttpAntwort{f.status, {}, f.inhalt}; };
    OnvifKlient k = klient_mit(auf);
    const std::string text = "HTTP " + std::to_string(f.status);
    // Each of these operations has to classify the same answer in the same way. abonnieren stands
    // for the subscription calls, since without a subscription the others would fail for a
    // different reason.
    std::vector<std::function<void()>> ops = {
        [&] { k.geraeteinfo(); },   [&] { k.entdecke_dienste(); }, [&] { k.profile(); },
        [&] { k.stream_uri("t"); }, [&] { k.snapshot_uri("t"); },  [&] { k.abonnieren(); },
    };
    for (auto& op : ops) {
      try {
        op();
        // Reached only when the operation did not throw. It marks the test as failed but lets the
        // remaining operations run.
        ADD_FAILURE() << "keine Ausnahme bei " << f.status;
      } catch (const AnmeldungAbgelehnt& e) {
        EXPECT_TRUE(f.anmeldung) << f.status;
        // The message is exactly the status, so nothing from the camera's body gets into it.
        EXPECT_EQ(std::string(e.what()), text);
      } catch (const OnvifFehler& e) {
        EXPECT_FALSE(f.anmeldung) << f.status;
        // An unknown subscription arrives as an OnvifFehler, so a caller that handles only this
        // type still catches it; the cast tells the special case apart.
        EXPECT_EQ(dynamic_cast<const AboUnbekannt*>(&e) != nullptr, f.abo_unbekannt) << f.inhalt;
        EXPECT_EQ(std::string(e.what()), text);
      }
    }
  }
  EXPECT_THAT(m.alles(), Not(HasSubstr(PASSWORT)));
}

// Follows one subscription through time. It starts at 100 and runs 60 s, so half of it has passed
// at 130. Renewing at 130.1 restarts the count, and the next half ends at 160.1.
TEST(OnvifKlient, AbonnementUndVerlaengerungNachHalberLaufzeit) {
  Aufnahme auf;
  auf.antwort = [](const HttpAnfrage& a) {
    if (aktion_von(a).find("CreatePullPoint") != std::string::npos) return HttpAntwort{200, {}, ABO_ANTWORT};
    return HttpAntwort{200, {}, "<x:RenewResponse><x:TerminationTime>T2</x:TerminationTime></x:RenewResponse>"};
  };
  double jetzt = 100;
  OnvifKlient k = klient_mit(auf, &jetzt);
  // Without a subscription there is nothing to renew, whatever the clock says.
  EXPECT_FALSE(k.braucht_verlaengerung());
  Zeiten z = k.abonnieren(60);
  EXPECT_EQ(z.aktuell, "2024-01-02T03:04:05Z");
  EXPECT_EQ(z.ende, "2024-01-02T03:05:05Z");
  EXPECT_EQ(k.pullpoint(), "http://192.0.2.10:8080/onvif/abo?id=7&s=x");
  // Exactly half the duration is not yet enough; renewal is due only beyond it, as 130.1 shows.
  jetzt = 130;
  EXPECT_FALSE(k.braucht_verlaengerung());
  jetzt = 130.1;
  EXPECT_TRUE(k.braucht_verlaengerung());
  z = k.verlaengern();
  EXPECT_EQ(z.ende, "T2");
  // The scripted renewal answer holds no CurrentTime, and the field stays absent instead of
  // keeping the value from the subscription.
  EXPECT_FALSE(z.aktuell);
  EXPECT_FALSE(k.braucht_verlaengerung());
  jetzt = 160.2;
  EXPECT_TRUE(k.braucht_verlaengerung());
  // A new subscription cancels the old one first.
  auf.anfragen.clear();
  k.abonnieren(60);
  // Two requests, the cancellation of the old subscription and the creation of the new one, so the
  // camera is not left holding both.
  ASSERT_EQ(auf.anfragen.size(), 2u);
  EXPECT_THAT(aktion_von(auf.anfragen[0]), HasSubstr("UnsubscribeRequest"));
  k.abbestellen();
  EXPECT_FALSE(k.braucht_verlaengerung());
  EXPECT_FALSE(k.pullpoint());
  // After cancelling there is no address to pull from or renew, and both calls report that as an
  // OnvifFehler.
  EXPECT_THROW(k.ziehe(), OnvifFehler);
  EXPECT_THROW(k.verlaengern(), OnvifFehler);
}

TEST(OnvifKlient, FehlendeWerteInAntworten) {
  Aufnahme auf;
  auf.antwort = [](const HttpAnfrage&) {
    // Three near misses: a Uri of blanks only counts as missing, Addresse is a different and
    // longer name, and the last Address holds markup but no text.
    return HttpAntwort{200, {}, "<t:Uri>  </t:Uri><x:Addresse>y</x:Addresse><Address><b/></Address>"};
  };
  OnvifKlient k = klient_mit(auf);
  try {
    k.abonnieren();
    FAIL();
  } catch (const OnvifFehler& e) {
    EXPECT_STREQ(e.what(), "Keine PullPoint-Adresse");
  }
  // A failed subscription leaves no address behind, so later calls cannot mistake it for an
  // existing one.
  EXPECT_FALSE(k.pullpoint());
  try {
    k.stream_uri("t");
    FAIL();
  } catch (const OnvifFehler& e) {
    EXPECT_STREQ(e.what(), "Keine URI");
  }
}

TEST(OnvifKlient, DiensteNurWoDieAntwortSieNennt) {
  Aufnahme auf;
  auf.antwort = [](const HttpAnfrage&) {
    return HttpAntwort{200, {}, "<tt:Media><tt:XAddr>http://m/media</tt:XAddr></tt:Media>"};
  };
  OnvifKlient k = klient_mit(auf);
  Dienste d = k.entdecke_dienste();
  EXPECT_EQ(d.media, "http://m/media");
  // The answer names no event service, so that address keeps its starting value, the device
  // service.
  EXPECT_EQ(d.events, k.basis());

  Aufnahme kaputt;
  kaputt.antwort = [](const HttpAnfrage&) { return HttpAntwort{500, {}, ""}; };
  OnvifKlient k2 = klient_mit(kaputt);
  EXPECT_THROW(k2.entdecke_dienste(), OnvifFehler);
  // A failed discovery changes neither address, and the client can still be used with its
  // defaults.
  EXPECT_EQ(k2.dienste(), (Dienste{k2.basis(), k2.basis()}));
}

// Cancelling is a best effort at the end of a subscription: it tries up to three times, never
// throws here, and forgets the address in any case.
TEST(OnvifKlient, AbbestellenDreiVersucheNieEinFehler) {
  Aufnahme auf;
  int create = 0;
  auf.antwort = [&create](const HttpAnfrage& a) -> HttpAntwort {
    // Creating succeeds while every other request loses its connection, so there is a subscription
    // whose cancellation fails.
    if (aktion_von(a).find("CreatePullPoint") != std::string::npos) {
      ++create;
      return HttpAntwort{200, {}, ABO_ANTWORT};
    }
    throw HttpVerbindungsFehler("keine Verbindung");
  };
  std::vector<double> pausen;
  OnvifKlient k = klient_mit(auf);
  k.schlafe = [&pausen](double s) { pausen.push_back(s); };
  k.abonnieren();
  // Drops the request that created the subscription, leaving only the attempts to cancel.
  auf.anfragen.clear();
  EXPECT_NO_THROW(k.abbestellen());
  EXPECT_EQ(auf.anfragen.size(), 3u);
  // Pauses lie between the attempts only: three attempts make two pauses, with none after the
  // last.
  EXPECT_EQ(pausen, (std::vector<double>{0.5, 0.5}));
  EXPECT_FALSE(k.pullpoint());
  auf.anfragen.clear();
  k.abbestellen();  // nothing left to cancel
  EXPECT_TRUE(auf.anfragen.empty());

  // A refused login is not asked again: that only brings a lock-out closer.
  auf.antwort = [](const HttpAnfrage& a) {
    if (aktion_von(a).find("CreatePullPoint") != std::string::npos) return HttpAntwort{200, {}, ABO_ANTWORT};
    return HttpAntwort{401, {}, ""};
  };
  k.abonnieren();
  auf.anfragen.clear();
  k.abbestellen();
  EXPECT_EQ(auf.anfragen.size(), 1u);

  // Nor is a subscription that the camera says it does not know.
  auf.antwort = [](const HttpAnfrage& a) {
    if (aktion_von(a).find("CreatePullPoint") != std::string::npos) return HttpAntwort{200, {}, ABO_ANTWORT};
    // The same fault that the table of status errors classifies as AboUnbekannt. For cancelling it
    // means the goal is already reached, so one request is enough.
    return HttpAntwort{400, {}, "<env:Fault><env:Value>wsrf-rw:ResourceUnknownFault</env:Value></env:Fault>"};
  };
  k.abonnieren();
  auf.anfragen.clear();
  k.abbestellen();
  EXPECT_EQ(auf.anfragen.size(), 1u);
}

TEST(OnvifKlient, IPv6UndPfadOhneSchraegstrich) {
  OnvifKlient k("fe80::1", "u", "p", 8000, "onvif/device_service");
  // An IPv6 address needs brackets in a URL, as its colons would otherwise run into the port. The
  // missing slash before the path is added.
  EXPECT_EQ(k.basis(), "http://[fe80::1]:8000/onvif/device_service");
  OnvifKlient k2("192.0.2.1", "u", "p");
  EXPECT_EQ(k2.basis(), "http://192.0.2.1:80/onvif/device_service");
  // Before any discovery both services point at the device address.
  EXPECT_EQ(k2.dienste(), (Dienste{k2.basis(), k2.basis()}));
}

// ---- parsers ----------------------------------------------------------------

TEST(OnvifParser, FeldMitBeliebigemPraefix) {
  // The name is matched without its namespace prefix, and blanks around the value are removed. The
  // next lines vary the prefix: none, one with an attribute after it, one with hyphen, digit and
  // dot.
  EXPECT_EQ(detail::feld("<tds:Model> M1 </tds:Model>", "Model"), "M1");
  EXPECT_EQ(detail::feld("<Model>M2</Model>", "Model"), "M2");
  EXPECT_EQ(detail::feld("<ns0:Model xmlns:ns0=\"u\">M3</ns0:Model>", "Model"), "M3");
  EXPECT_EQ(detail::feld("<my-ns.1:Model>M4</my-ns.1:Model>", "Model"), "M4");
  // Not fooled by longer names, nested markup or empty elements.
  EXPECT_EQ(detail::feld("<ModelNumber>x</ModelNumber><Model/><a:Model><b>x</b></a:Model>"
                         "<Model>M5</Model>", "Model"), "M5");
  EXPECT_FALSE(detail::feld("<ModelX>x</ModelX>", "Model"));
  // An element that is never closed has no value; the rest of the text is not taken in its place.
  EXPECT_FALSE(detail::feld("<Model>offen", "Model"));
  EXPECT_EQ(detail::feld("<!-- <Model>k</Model> --><Model>echt</Model>", "Model"), "echt");
  EXPECT_EQ(detail::feld_endet("<wsa5:Address>a</wsa5:Address>", "Address"), "a");
  // feld_endet accepts element names that merely end in the given word, whereas feld demands the
  // whole name after the prefix.
  EXPECT_EQ(detail::feld_endet("<x:ReplyAddress>b</x:ReplyAddress>", "Address"), "b");
}

TEST(OnvifParser, Geraeteinformation) {
  // Hikvision-like (env/tds) and an answer with default namespaces.
  const char* hik =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<env:Envelope xmlns:env=\"...\"><env:Body>"
      "<tds:GetDeviceInformationResponse>\n<tds:Manufacturer>HIKVISION</tds:Manufacturer>\n"
      "<tds:Model>DS-2CD2043G2-I</tds:Model><tds:FirmwareVersion>V5.7.3 build 220112"
      "</tds:FirmwareVersion><tds:SerialNumber>DS-2CD&amp;123</tds:SerialNumber>"
      "<tds:HardwareId>88</tds:HardwareId></tds:GetDeviceInformationResponse></env:Body></env:Envelope>";
  auto i = detail::parse_geraeteinfo(hik);
  EXPECT_EQ(i["Manufacturer"], "HIKVISION");
  EXPECT_EQ(i["Model"], "DS-2CD2043G2-I");
  EXPECT_EQ(i["FirmwareVersion"], "V5.7.3 build 220112");
  EXPECT_EQ(i["SerialNumber"], "DS-2CD&123");
  auto leer = detail::parse_geraeteinfo("<SOAP-ENV:Body><GetDeviceInformationResponse xmlns=\"u\">"
                                        "<Manufacturer>Reolink</Manufacturer></GetDeviceInformationResponse>");
  // The result has its four entries even when the answer names just one of them; the missing ones
  // are empty strings. The HardwareId from the answer above has no entry here.
  EXPECT_EQ(leer.size(), 4u);
  EXPECT_EQ(leer["Manufacturer"], "Reolink");
  EXPECT_EQ(leer["Model"], "");
  EXPECT_EQ(leer["SerialNumber"], "");
  // Format characters from the device are dropped: they would turn the page's text around.
  auto format = detail::parse_geraeteinfo("<Manufacturer>\xE2\x80\xAE" "Acme\xE2\x81\xA6</Manufacturer>"
                                          "<Model>\xEF\xBB\xBF" "DK\xE2\x80\x8B-1</Model>");
  // The characters dropped are direction controls, a byte order mark and a zero-width space. In
  // the input the literals are split because a hex escape would otherwise swallow the A of Acme
  // and the D of DK as further digits.
  EXPECT_EQ(format["Manufacturer"], "Acme");
  EXPECT_EQ(format["Model"], "DK-1");
}

TEST(OnvifParser, Dienste) {
  // The addresses known so far, media first and events second. Each one is replaced on its own,
  // and only when the answer gives a usable value for it.
  const Dienste alt{"http://alt/m", "http://alt/e"};
  struct Fall {
    const char* xml;
    Dienste ergebnis;
  } faelle[] = {
      {"<tt:Device><tt:XAddr>http://d</tt:XAddr></tt:Device><tt:Events>\n  <tt:XAddr> http://e/ev "
       "</tt:XAddr></tt:Events><tt:Media><tt:XAddr>http://m/x?a=1&amp;b=2</tt:XAddr></tt:Media>",
       {"http://m/x?a=1&b=2", "http://e/ev"}},
      {"<Media><XAddr>http://m</XAddr></Media>", {"http://m", "http://alt/e"}},
      {"<ns2:Events xmlns:ns2=\"u\" a=\"b\"><ns2:XAddr>http://e</ns2:XAddr></ns2:Events>",
       {"http://alt/m", "http://e"}},
      // Not directly followed by XAddr, an empty one, or a self-closing Media.
      {"<tt:Media><tt:Other/><tt:XAddr>http://falsch</tt:XAddr></tt:Media>", alt},
      {"<tt:Media><tt:XAddr> </tt:XAddr></tt:Media><tt:Events/><tt:XAddr>http://x</tt:XAddr>", alt},
      {"<tt:Media>text<tt:XAddr>http://falsch</tt:XAddr></tt:Media>", alt},
      {"", alt},
  };
  // An XAddr counts only as the first child of Media or Events. After the self-closing Events in
  // one row, the XAddr that follows belongs to no service, so the old address stays.
  for (const auto& f : faelle) EXPECT_EQ(detail::parse_dienste(f.xml, alt), f.ergebnis) << f.xml;
}

TEST(OnvifParser, Profile) {
  // Six Profiles elements, of which three are kept. Those with no token or an empty one are
  // dropped because later requests need the token, and the last is dropped because it never
  // closes.
  const char* xml =
      "<trt:GetProfilesResponse>"
      "<trt:Profiles fixed=\"true\" token=\"Profile_1\"><tt:Name>mainStream</tt:Name>"
      "<tt:VideoSourceConfiguration token=\"V\"><tt:Name>VideoSource</tt:Name>"
      "<tt:Bounds width=\"2560\" height=\"1440\"/></tt:VideoSourceConfiguration>"
      "<tt:VideoEncoderConfiguration><tt:Resolution>\n<tt:Width>2560</tt:Width>\n"
      "<tt:Height>1440</tt:Height></tt:Resolution></tt:VideoEncoderConfiguration></trt:Profiles>"
      "<ns1:Profiles token='sub&amp;2'><ns2:Name>Sub &lt;2&gt;</ns2:Name><ns2:Width>640</ns2:Width>"
      "<ns2:Height>360</ns2:Height></ns1:Profiles>"
      "<Profiles><Name>ohne Token</Name></Profiles>"
      "<Profiles token=\"\"><Name>leeres Token</Name></Profiles>"
      "<Profiles token=\"p3\"><Width>99999999999999999999</Width><Height>12a</Height></Profiles>"
      "<Profiles token=\"offen\"><Name>ohne Ende</Name>";
  auto p = detail::parse_profile(xml);
  ASSERT_EQ(p.size(), 3u);
  // The first Name inside the profile wins, not the later one of the video source. Width and
  // height come from their own elements.
  EXPECT_EQ(p[0], (MedienProfil{"Profile_1", "mainStream", 2560, 1440}));
  EXPECT_EQ(p[1], (MedienProfil{"sub&2", "Sub <2>", 640, 360}));
  // Fallbacks in one row: with no Name the token serves as name, a width too large for a 32-bit
  // int is capped at 2147483647, and a height that is not purely digits becomes 0.
  EXPECT_EQ(p[2], (MedienProfil{"p3", "p3", 2147483647, 0}));
}

TEST(OnvifParser, UriUndZeiten) {
  EXPECT_EQ(detail::parse_uri("<trt:MediaUri><tt:Uri>rtsp://192.0.2.1:554/cam/realmonitor?"
                              "channel=1&amp;subtype=0</tt:Uri></trt:MediaUri>"),
            "rtsp://192.0.2.1:554/cam/realmonitor?channel=1&subtype=0");
  EXPECT_EQ(detail::parse_uri("<Uri>\n http://h/snap.jpg&#38;x=1 \n</Uri>"), "http://h/snap.jpg&x=1");
  // Empty, self-closing and absent elements all give no value, not an empty string, which lets
  // stream_uri report the lack of a URI.
  EXPECT_FALSE(detail::parse_uri("<tt:Uri></tt:Uri>"));
  EXPECT_FALSE(detail::parse_uri("<tt:Uri/>"));
  EXPECT_FALSE(detail::parse_uri("kein xml"));
  // The two times are found independently, each with its own prefix.
  Zeiten z = detail::parse_zeiten("<tev:CurrentTime>A</tev:CurrentTime><wsnt:TerminationTime>B"
                                  "</wsnt:TerminationTime>");
  EXPECT_EQ(z.aktuell, "A");
  EXPECT_EQ(z.ende, "B");
  z = detail::parse_zeiten("<x/>");
  EXPECT_FALSE(z.aktuell);
  EXPECT_FALSE(z.ende);
}

TEST(OnvifParser, Ereignisse) {
  // Hikvision-like: tt/wsnt prefixes, one message per line.
  const char* hik =
      "<tev:PullMessagesResponse><tev:CurrentTime>2024-01-01T00:00:00Z</tev:CurrentTime>\n"
      "<wsnt:NotificationMessage><wsnt:Topic Dialect=\"http://www.onvif.org/ver10/tev/topicExpression/"
      "ConcreteSet\">tns1:RuleEngine/CellMotionDetector/Motion</wsnt:Topic>\n<wsnt:Message>\n"
      "<tt:Message UtcTime=\"2024-01-01T00:00:00Z\" PropertyOperation=\"Changed\">\n"
      "<tt:Source><tt:SimpleItem Name=\"VideoSourceConfigurationToken\" Value=\"true\"/></tt:Source>\n"
      "<tt:Data>\n<tt:SimpleItem Name=\"IsMotion\" Value=\"true\"/>\n"
      "<tt:SimpleItem Name=\"Stufe\" Value=\"7\"/>\n</tt:Data></tt:Message></wsnt:Message>\n"
      "</wsnt:NotificationMessage>\n"
      // Another maker: ns-numbered prefixes, value in capitals, single quotes.
      "<ns3:NotificationMessage><ns3:Topic Dialect='x'>\n  tns1:RuleEngine/PeopleDetector/People  \n"
      "</ns3:Topic><ns3:Message><ns4:Message><ns4:Data><ns4:SimpleItem Value='FALSE' Name='IsPeople'/>"
      "<ns4:SimpleItem Name='A' Value=' True '></ns4:SimpleItem></ns4:Data></ns4:Message></ns3:Message>"
      "</ns3:NotificationMessage>"
      // Without topic, without data, with data never closed: skipped.
      "<NotificationMessage><Message><Data><SimpleItem Value=\"true\"/></Data></Message>"
      "</NotificationMessage>"
      "<NotificationMessage><Topic>tns1:X/Y</Topic><Message/></NotificationMessage>"
      "<NotificationMessage><Topic>tns1:X/Z</Topic><Data><SimpleItem Value=\"true\"/>"
      "</NotificationMessage>"
      // Default namespace, entity in the topic.
      "<NotificationMessage xmlns=\"http://docs.oasis-open.org/wsn/b-2\"><Topic>tns1:Device/"
      "Trigger&amp;Bell</Topic><Message><Data><SimpleItem Name=\"State\" Value=\"true\"/></Data>"
      "</Message></NotificationMessage></tev:PullMessagesResponse>";
  auto e = detail::parse_ereignisse(hik);
  // Only items inside Data count, so the true value in Source gives no event, and neither does the
  // 7, which is not a truth value. One message can give several events: the second yields false
  // and true under the same topic. Case and blanks around the value do not matter.
  std::vector<Ereignis> erwartet = {
      {"tns1:RuleEngine/CellMotionDetector/Motion", true},
      {"tns1:RuleEngine/PeopleDetector/People", false},
      {"tns1:RuleEngine/PeopleDetector/People", true},
      {"tns1:Device/Trigger&Bell", true},
  };
  EXPECT_EQ(e, erwartet);
  EXPECT_TRUE(detail::parse_ereignisse("<tev:PullMessagesResponse/>").empty());
}

TEST(OnvifParser, BleibtLinearAufFeindlichenAntworten) {
  // About 1 MB each: unclosed tags, unclosed elements, references without end.
  const std::size_t MB = 1 << 20;
  // Repeats the piece until the text holds at least 1 MiB; the last repetition may run slightly
  // past it.
  auto viel = [MB](const std::string& teil) {
    std::string s;
    while (s.size() < MB) s += teil;
    return s;
  };
  const std::string faelle[] = {
      viel("<a"), viel("<"), viel("<Uri>"), viel("<tt:Media><tt:XAddr>"), viel("<Profiles token=\"t\">"),
      viel("<NotificationMessage><Topic>x"), viel("<NotificationMessage><Topic>t</Topic><Data>"),
      "<NotificationMessage><Topic>t</Topic><Data>" + viel("<SimpleItem Value=\"true\"/>") +
          "</Data></NotificationMessage>",
      viel("&#"), viel("&amp"), viel("<!--"), viel("<![CDATA["), viel("<Profiles token=\"") ,
      viel("<x a=\"") , std::string(MB, 'x'),
  };
  // A parser that searched the rest of the text again from every opening tag would need quadratic
  // time: the first input has about 524,000 tags, which makes over 10^11 steps. The returned texts
  // do not matter here, only that each call comes back and that the lists stay bounded.
  for (const auto& x : faelle) {
    detail::feld(x, "Uri");
    detail::feld_endet(x, "Address");
    detail::parse_geraeteinfo(x);
    detail::parse_dienste(x, {});
    auto p = detail::parse_profile(x);
    EXPECT_LE(p.size(), 1000u);
    detail::parse_uri(x);
    detail::parse_zeiten(x);
    auto e = detail::parse_ereignisse(x);
    // The input with 26-character SimpleItem elements holds about 40,000 valid events, so this
    // bound is really reached for and not met by chance.
    EXPECT_LE(e.size(), 1000u);
    detail::xml_text(x);
  }
}

// ---- against the camera double ---------------------------------------------

class OnvifDouble : public ::testing::Test {
 protected:
  // Every test gets a new double, so protocol entries, queued events and switched-on refusals do
  // not carry over.
  void SetUp() override { kamera = std::make_unique<test::KameraDouble>(BENUTZER, PASSWORT); }
  OnvifKlient klient(const std::string& passwort = PASSWORT) {
    return OnvifKlient("127.0.0.1", BENUTZER, passwort, kamera->port);
  }
  std::unique_ptr<test::KameraDouble> kamera;
};

TEST_F(OnvifDouble, GeraetDiensteProfileUndAdressen) {
  OnvifKlient k = klient();
  auto info = k.geraeteinfo();
  EXPECT_EQ(info["Manufacturer"], "Doppel & Co");
  EXPECT_EQ(info["Model"], "DK-1");
  // Has to run before profile and the URI calls, because it moves them from the device address to
  // the media service.
  Dienste d = k.entdecke_dienste();
  EXPECT_EQ(d.media, kamera->basis() + "/onvif/media_service");
  EXPECT_EQ(d.events, kamera->basis() + "/onvif/event_service");
  auto p = k.profile();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0], (MedienProfil{"haupt&1", "Haupt<strom>", 1920, 1080}));
  EXPECT_EQ(p[1], (MedienProfil{"neben&2", "Nebenstrom", 640, 360}));
  // The token goes back escaped; the camera finds it and the '&amp;' of the
  // address comes out as '&'.
  EXPECT_EQ(k.stream_uri(p[1].token), "rtsp://127.0.0.1:554/cam/realmonitor?channel=1&subtype=1");
  EXPECT_EQ(k.snapshot_uri(p[0].token), kamera->basis() + "/cgi-bin/snapshot.cgi?channel=1&profile=1");
  auto prot = kamera->protokoll();
  // One entry per call in call order, so index 1 is the discovery and index 2 the profile request;
  // the path checks below depend on this.
  ASSERT_EQ(prot.size(), 5u);
  for (const auto& e : prot) {
    EXPECT_EQ(e["digest_gueltig"], true) << e.dump();
    EXPECT_EQ(e["benutzer"], BENUTZER);
    EXPECT_EQ(e["status"], 200);
  }
  EXPECT_EQ(prot[1]["pfad"], "/onvif/device_service");
  EXPECT_EQ(prot[2]["pfad"], "/onvif/media_service");
}

TEST_F(OnvifDouble, AbonnierenZiehenVerlaengernAbbestellen) {
  OnvifKlient k = klient();
  k.entdecke_dienste();
  Zeiten z = k.abonnieren(60);
  EXPECT_TRUE(z.aktuell && z.ende);
  // Ends the test when there is no address, since the next line dereferences it.
  ASSERT_TRUE(k.pullpoint());
  EXPECT_THAT(*k.pullpoint(), HasSubstr("&s="));
  EXPECT_TRUE(k.ziehe(0.2).empty());  // nothing queued: the camera answers after the time-out

  // Both events are queued before the pull, so a single answer has to deliver both, in the order
  // they were raised.
  kamera->steuere({{"ereignis", "bewegung"}, {"wert", true}});
  kamera->steuere({{"ereignis", "person"}, {"wert", true}});
  auto e = k.ziehe(2);
  std::vector<Ereignis> erwartet = {{"tns1:RuleEngine/CellMotionDetector/Motion", true},
                                    {"tns1:RuleEngine/PeopleDetector/People", true}};
  EXPECT_EQ(e, erwartet);
  kamera->steuere({{"ereignis", "klingel"}, {"wert", false}});
  EXPECT_EQ(k.ziehe(2), (std::vector<Ereignis>{{"tns1:RuleEngine/MyRuleDetector/Visitor", false}}));

  z = k.verlaengern();
  EXPECT_TRUE(z.ende);
  // Copied out first, because abbestellen clears the address and the protocol is compared with it
  // afterwards.
  const std::string abo = *k.pullpoint();
  k.abbestellen();
  EXPECT_FALSE(k.pullpoint());
  auto prot = kamera->protokoll();
  ASSERT_FALSE(prot.empty());
  EXPECT_EQ(prot.back()["anfrage"], "Unsubscribe");
  EXPECT_EQ(prot.back()["status"], 200);
  EXPECT_EQ(prot.back()["an"], abo);
  for (const auto& x : prot) EXPECT_EQ(x["digest_gueltig"], true) << x.dump();
}

// Checks a refused login end to end, first with a wrong password and then with the right one while
// the double is told to refuse.
TEST_F(OnvifDouble, FalschesPasswortUndAbgelehnteAnmeldung) {
  log::Mitschnitt m;
  const std::string falsch = "Falsch&Geheim-99";
  OnvifKlient k = klient(falsch);
  std::vector<std::string> texte;
  for (auto op : std::vector<std::function<void()>>{[&] { k.geraeteinfo(); },
                                                    [&] { k.entdecke_dienste(); },
                                                    [&] { k.abonnieren(); }}) {
    try {
      op();
      ADD_FAILURE();
    } catch (const AnmeldungAbgelehnt& e) {
      texte.push_back(e.what());
      EXPECT_EQ(art(e), "AnmeldungAbgelehnt");
    }
  }
  // Only the catch block adds texts, so three entries also show that each operation threw.
  EXPECT_EQ(texte, (std::vector<std::string>(3, "HTTP 401")));
  for (const auto& e : kamera->protokoll()) EXPECT_EQ(e["digest_gueltig"], false);

  OnvifKlient gut = klient();
  kamera->steuere({{"ablehnen", "fault"}});
  try {
    gut.geraeteinfo();
    ADD_FAILURE();
  } catch (const AnmeldungAbgelehnt& e) {
    // Status 400 by itself would be an ordinary error; it is the fault in the body that makes it a
    // refused login.
    EXPECT_STREQ(e.what(), "HTTP 400");
  }
  kamera->steuere({{"ablehnen", "403"}});
  EXPECT_THROW(gut.profile(), AnmeldungAbgelehnt);
  EXPECT_THAT(m.alles(), Not(HasSubstr(falsch)));
  EXPECT_THAT(m.alles(), Not(HasSubstr(PASSWORT)));
}

TEST_F(OnvifDouble, PfadFehltIstKeineAbgelehnteAnmeldung) {
  OnvifKlient k = klient();
  // Needed first: without it profile would go to the device path, which still exists, and the
  // missing media path would not be hit.
  k.entdecke_dienste();
  kamera->steuere({{"fehlt", {"/onvif/media_service"}}});
  try {
    k.profile();
    ADD_FAILURE();
  } catch (const AnmeldungAbgelehnt&) {
    ADD_FAILURE() << "404 als Anmeldefehler";
  } catch (const OnvifFehler& e) {
    EXPECT_STREQ(e.what(), "HTTP 404");
  }
  // One missing path does not affect the others; the same client still reaches the device service.
  EXPECT_NO_THROW(k.geraeteinfo());
}

// While one client's pull is held open, a second client's pull on the event service fails, and the
// first still receives its event.
TEST_F(OnvifDouble, EreignisdienstMitNurEinerVerbindung) {
  kamera->steuere({{"einzeln", true}});
  OnvifKlient a = klient();
  OnvifKlient b = klient();
  a.entdecke_dienste();
  b.entdecke_dienste();
  a.abonnieren();
  b.abonnieren();
  std::atomic<bool> fertig{false};
  // Written by the thread and read only after join, so it needs no lock.
  std::vector<Ereignis> von_a;
  std::thread t([&] {
    try {
      // An exception leaving the thread function would end the whole program. If one is swallowed
      // here, von_a stays empty and the comparison at the end fails.
      von_a = a.ziehe(5);
    } catch (...) {
    }
    fertig = true;
  });
  // Wait until the camera holds a's pull open.
  for (int i = 0; i < 500; ++i) {
    bool haelt = false;
    for (const auto& e : kamera->protokoll())
      if (e["status"] == "haelt" && e["anfrage"] == "PullMessages") haelt = true;
    if (haelt) break;
    // Up to 500 rounds of 10 ms, so the wait gives up after about 5 s, the same time the pull is
    // allowed to stay open.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THROW(b.ziehe(1), HttpFehler);
  // Ends a's held pull with an event. No value is given, and the event arrives as true.
  kamera->steuere({{"ereignis", "fahrzeug"}});
  t.join();
  EXPECT_TRUE(fertig);
  EXPECT_EQ(von_a, (std::vector<Ereignis>{{"tns1:RuleEngine/VehicleDetector/Vehicle", true}}));
}

TEST(OnvifUnerreichbar, AbbestellenKehrtNachDreiVersuchenZurueck) {
  // A camera that went away: every attempt fails with a refused connection.
  int versuche = 0;
  // The scripted function replaces the sending, but cancellations are passed on to a real
  // connection attempt, so the error is a genuine one.
  OnvifKlient k("127.0.0.1", BENUTZER, PASSWORT, 9);
  k.http = [&](const HttpAnfrage& a) -> HttpAntwort {
    if (aktion_von(a).find("CreatePullPoint") != std::string::npos) return HttpAntwort{200, {}, ABO_ANTWORT};
    ++versuche;
    // A copy, since the request is const. Its URL is turned from the scripted camera address to a
    // local port, where the connection is refused at once instead of running into a time-out.
    HttpAnfrage echt = a;
    echt.url = "http://127.0.0.1:9/onvif/abo";
    return http_sende(echt);
  };
  k.schlafe = [](double) {};
  k.abonnieren();
  EXPECT_NO_THROW(k.abbestellen());
  EXPECT_EQ(versuche, 3);
  try {
    k.geraeteinfo();
    ADD_FAILURE();
  } catch (const HttpFehler& e) {
    // The error text names neither the password nor the host, so it can be shown or logged without
    // giving them away.
    EXPECT_THAT(std::string(e.what()), Not(HasSubstr(PASSWORT)));
    EXPECT_THAT(std::string(e.what()), Not(HasSubstr("127.0.0.1")));
  }
}

}  // namespace
}  // namespace tarnello
