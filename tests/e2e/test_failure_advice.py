#!/usr/bin/env python3
"""Failures a school network causes while Ollama's image is downloaded, in Podman's
own words, and the Norwegian advice the report gives for them."""

import mac

IMAGE = "docker.io/ollama/ollama"
RATE_LIMIT = ("Trying to pull docker.io/ollama/ollama:latest...\nError: initializing source"
              " docker://ollama/ollama:latest: reading manifest latest in docker.io/ollama/ollama:"
              " toomanyrequests: You have reached your unauthenticated pull rate limit."
              " https://www.docker.com/increase-rate-limit")
RATE_ADVICE = ("Nedlastingstjenesten tar imot for mange nedlastinger fra dette nettverket akkurat"
               " nå, ofte fordi mange maskiner på skolen deler én internettadresse. Vent en time og"
               " prøv igjen.")
CERTIFICATE = ("Trying to pull docker.io/ollama/ollama:latest...\nError: initializing source"
               " docker://ollama/ollama:latest: pinging container registry registry-1.docker.io: Get"
               " \"https://registry-1.docker.io/v2/\": tls: failed to verify certificate: x509:"
               " certificate signed by unknown authority")
CERTIFICATE_ADVICE = ("Den sikre forbindelsen ble avvist fordi sertifikatet ikke kunne bekreftes."
                      " Skolenettet undersøker trolig kryptert trafikk. Be IT om å slippe"
                      " gjennom nedlastingen, eller prøv et annet nettverk.")


def pull_fails(failure):
    """A running machine without the image; the pull fails as the name says."""
    return {"podman": {"state": mac.RUNNING_MACHINE, "fail": {"pull": failure}}}


class PullFailure(mac.Scenario):
    output = None
    advice = None

    def message(self):
        return ("klarte ikke å laste ned Ollama: «podman pull %s» avsluttet med feilkode 125\n\n%s"
                % (IMAGE, self.output))

    def test_report_with_podmans_words_and_the_advice(self):
        dialogs = self.result.dialogs
        self.assertEqual(len(dialogs), 1, dialogs)
        self.assertEqual(dialogs[0].message,
                         self.message() + "\n\n" + self.advice + mac.MANUAL_POINTER)
        self.assertEqual(dialogs[0].buttons, mac.FAILURE_BUTTONS)
        self.assertEqual(dialogs[0].default, "OK")

    def test_stops_after_the_pull_with_status_one(self):
        self.assertEqual(self.result.podman[-1], ["pull", IMAGE])
        self.assertEqual(self.result.notices, [mac.PULLING_IMAGE])
        self.assertEqual(self.result.exit, 1)
        self.assertEqual(self.result.log_entries[-1], "FEIL: " + self.message())


class RateLimited(PullFailure):
    """Docker Hub refuses anonymous pulls: many Macs of one school share an address."""
    name = "pull_rate_limited"
    scenario = pull_fails("rate-limit")
    output, advice = RATE_LIMIT, RATE_ADVICE


class CertificateInspected(PullFailure):
    """The school's firewall inspects TLS with a certificate the machine does not trust."""
    name = "pull_certificate_inspected"
    scenario = pull_fails("certificate")
    output, advice = CERTIFICATE, CERTIFICATE_ADVICE


del PullFailure  # only its subclasses are scenarios

if __name__ == "__main__":
    mac.main()
