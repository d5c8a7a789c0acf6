#!/usr/bin/env python3
"""«Reparer» for the Podman failures whose cure is always the same commands: the
machine restarted, the container made anew, the machine given more memory; then
the whole launch once more in the same run. A repair happens at most once a run."""

import mac

FIREFOX = ["-a", "/Applications/Firefox.app", mac.HTML_PATH]
OLD_ID = "d" * 64
VFKIT_OUTPUT = 'Starting machine "podman-machine-default"\nError: vfkit exited unexpectedly with exit code 1'
MACHINE_FAILURE = ("klarte ikke å starte Podman-maskinen: «podman machine start» avsluttet med"
                   " feilkode 125\n\n" + VFKIT_OUTPUT)
SETRLIMIT = ("Error: unable to start container \"%s\": crun: setrlimit `RLIMIT_NOFILE`: Operation"
             " not permitted: OCI permission denied" % OLD_ID)
START_FAILURE = ("Ollama startet ikke: «podman start ollama» avsluttet med feilkode 125\n\n"
                 + SETRLIMIT)
NAME_TAKEN_ADVICE = ("Det finnes allerede en container som heter ollama, men den kunne ikke tas i bruk."
                     " Skriv «podman rm -f ollama» i Terminal og åpne Fjelltavlaren på nytt."
                     " Språkmodellen som er lastet ned, blir liggende.")
MEMORY_ERROR = "model requires more system memory (3.1 GiB) than is available (1.9 GiB)"
WRONG_STATE = "Error: VM in wrong state to perform action"
START_MACHINE = ["machine", "start"]
STOP_MACHINE = ["machine", "stop"]
CONTAINER_START = ["start", "ollama"]


def earlier_start(running, memory_mib, fail=None):
    """A Mac after an earlier first start: the machine (running or not, with this
    memory), the volume with llama3.2 in it, the image, the stopped container."""
    podman = {"state": {
        "machines": [{"Name": "podman-machine-default", "Running": running,
                      "Memory": str(memory_mib << 20)}],
        "volumes": ["ollama_storage"], "images": ["docker.io/ollama/ollama:latest"],
        "containers": {"ollama": {"id": OLD_ID, "running": False,
                                  "image": "docker.io/ollama/ollama:latest",
                                  "env": {"OLLAMA_ORIGINS": "*"}}}}}
    if fail:
        podman["fail"] = fail
    return {"podman": podman, "models_state": ["llama3.2:latest"]}


def repairs(scenario, answers=("Reparer",)):
    return dict(scenario, dialog_answers=list(answers))


class Repair(mac.Scenario):
    def assertRepairedAndLaunchedAgain(self, dialog_text, notice):
        """One dialog with «Reparer» (default "OK"), its notice, then a second launch
        that ends well: the page opened, status 0, one failure in the log."""
        dialogs = self.result.dialogs
        self.assertEqual(len(dialogs), 1, dialogs)
        self.assertEqual(dialogs[0].message, dialog_text)
        self.assertEqual(dialogs[0].buttons, mac.REPAIR_BUTTONS)
        self.assertEqual(dialogs[0].default, "OK")
        self.assertIn(notice, self.result.notices)
        self.assertEqual(self.result.exit, 0)
        entries = self.result.log_entries
        self.assertEqual(len([e for e in entries if e.startswith("FEIL: ")]), 1, entries)
        self.assertEqual(entries[-1], mac.MODEL_LOADED)
        self.assertIn(FIREFOX, self.result.opens)
        self.assertNotIn(["-a", "Console", mac.LOG_PATH], self.result.opens)

    def podman_after(self, command):
        """The podman commands after the first `command`, in order."""
        calls = self.result.podman
        return calls[calls.index(command) + 1:]


class MachineRestarted(Repair):
    """The machine's helper dies once (vfkit): «Reparer» stops and starts it, and
    the launch runs again up to the open page."""
    name = "repair_machine"
    scenario = repairs(earlier_start(False, mac.MACHINE_MIB, {"machine start": {"as": "vfkit", "times": 1}}))

    def test_dialog_then_the_second_launch_ends_well(self):
        self.assertRepairedAndLaunchedAgain(
            MACHINE_FAILURE + "\n\n" + mac.VM_ADVICE + mac.MACHINE_OFFER + mac.MANUAL_POINTER,
            mac.REPAIRING_MACHINE)
        self.assertEqual(self.result.notices.index(mac.REPAIRING_MACHINE), 1)  # after "Starter språkmodellen …"

    def test_stop_start_then_the_launch_from_the_start(self):
        after = self.podman_after(START_MACHINE)
        # The launch again, with the Podman the run already asked: no second --version.
        self.assertEqual(after[:3], [STOP_MACHINE, START_MACHINE, mac.MACHINE_LIST])
        self.assertEqual(self.result.podman.count(mac.VERSION), 1)
        self.assertEqual(after[-1], CONTAINER_START)
        self.assertEqual(self.result.podman.count(STOP_MACHINE), 1)

    def test_machine_runs_afterwards(self):
        [machine] = self.result.podman_state["machines"]
        self.assertTrue(machine["Running"])
        self.assertTrue(self.result.podman_state["containers"]["ollama"]["running"])


class ContainerMadeAnew(Repair):
    """The existing container cannot be started, in words no advice knows: «Reparer»
    removes it, and the second launch makes it anew from the image that is there;
    the model in the volume stays."""
    name = "repair_container"
    scenario = repairs(earlier_start(True, mac.MACHINE_MIB, {"start": {"rc": 125, "stderr": SETRLIMIT + "\n",
                                                                       "times": 1}}))

    def test_dialog_then_the_second_launch_ends_well(self):
        self.assertRepairedAndLaunchedAgain(START_FAILURE + mac.CONTAINER_OFFER + mac.MANUAL_POINTER,
                                            mac.REPAIRING_CONTAINER)

    def test_removed_then_created_from_the_image_there(self):
        after = self.podman_after(CONTAINER_START)
        self.assertEqual(after[0], ["rm", "-f", "ollama"])
        self.assertEqual(after[-1][:2], ["run", "-d"])
        self.assertNotIn(["pull", "docker.io/ollama/ollama"], self.result.podman)
        self.assertNotIn(STOP_MACHINE, self.result.podman)

    def test_a_new_container_on_the_old_volume_and_model(self):
        state = self.result.podman_state
        self.assertNotEqual(state["containers"]["ollama"]["id"], OLD_ID)
        self.assertTrue(state["containers"]["ollama"]["running"])
        self.assertEqual(state["volumes"], ["ollama_storage"])
        self.assertFalse([r for r in self.result.ollama_requests if r["path"] == "/api/pull"])


class SecondFailureOnlyReported(Repair):
    """During the container repair the new container's name is taken: the repair's own
    `run` fails, a failure whose cure is known, but a run repairs once, so it is only
    reported, as a failed repair."""
    name = "repair_then_fail"
    scenario = repairs(earlier_start(True, mac.MACHINE_MIB, {
        "start": {"rc": 125, "stderr": SETRLIMIT + "\n", "times": 1}, "run": {"as": "name-in-use", "times": 1}}))

    def test_the_ordinary_dialog_without_reparer_and_status_one(self):
        dialogs = self.result.dialogs
        self.assertEqual(len(dialogs), 2, dialogs)
        self.assertEqual(dialogs[0].buttons, mac.REPAIR_BUTTONS)
        self.assertTrue(dialogs[1].message.startswith(mac.REPAIR_FAILED + "Ollama startet ikke: «podman run -d"),
                        dialogs[1])
        self.assertTrue(dialogs[1].message.endswith("\n\n" + NAME_TAKEN_ADVICE + mac.MANUAL_POINTER))
        self.assertEqual(dialogs[1].buttons, mac.FAILURE_BUTTONS)
        self.assertEqual(self.result.exit, 1)
        self.assertEqual(self.result.podman.count(["rm", "-f", "ollama"]), 1)
        self.assertEqual(len([e for e in self.result.log_entries if e.startswith("FEIL: ")]), 2)


class MachineGivenMoreMemory(Repair):
    """The server in a 2 GiB machine refuses the model: «Reparer» stops the machine,
    gives it the memory of the sizing rule and starts it; the second launch opens
    the page again and the model loads."""
    name = "repair_memory"
    scenario = repairs(earlier_start(True, 2048))

    def test_dialog_then_the_second_launch_ends_well(self):
        self.assertRepairedAndLaunchedAgain(mac.MODEL_TOO_BIG_FOR % mac.MACHINE_MIB + mac.MEMORY_OFFER,
                                            mac.REPAIRING_MEMORY)
        self.assertEqual(self.result.opens, [FIREFOX, FIREFOX])  # a fresh tab that works
        self.assertLoadRequests(2)

    def test_stop_set_start_in_order(self):
        after = self.podman_after(STOP_MACHINE)
        self.assertEqual(after[:2], [["machine", "set", "--memory", str(mac.MACHINE_MIB)], START_MACHINE])
        self.assertEqual(after[-1], CONTAINER_START)

    def test_machine_runs_with_the_new_memory(self):
        [machine] = self.result.podman_state["machines"]
        self.assertTrue(machine["Running"])
        self.assertEqual(machine["Memory"], str(mac.MACHINE_MIB << 20))


class FailingRepairCommand(Repair):
    """The machine will not stop for the memory repair: the report says so, without
    «Reparer», and nothing after the failed command runs."""
    name = "repair_command_fails"
    scenario = repairs(earlier_start(True, 2048, {"machine stop": {"rc": 125, "stderr": WRONG_STATE + "\n"}}))

    def test_report_of_the_failed_step_and_status_one(self):
        dialogs = self.result.dialogs
        self.assertEqual(len(dialogs), 2, dialogs)
        message = (mac.REPAIR_FAILED + "klarte ikke å stoppe Podman-maskinen: «podman machine stop»"
                   " avsluttet med feilkode 125\n\n" + WRONG_STATE)
        self.assertEqual(dialogs[1].message, message + mac.MANUAL_POINTER)
        self.assertEqual(dialogs[1].buttons, mac.FAILURE_BUTTONS)
        self.assertEqual(self.result.exit, 1)
        self.assertEqual(self.result.log_entries[-1], "FEIL: " + message)
        self.assertEqual(self.result.podman[-1], STOP_MACHINE)
        self.assertEqual(self.result.opens, [FIREFOX])


class OkRunsNothing(Repair):
    """"OK" (the default) in a dialog that offers «Reparer»: nothing is repaired."""
    name = "repair_declined"
    scenario = earlier_start(True, mac.MACHINE_MIB, {"start": {"rc": 125, "stderr": SETRLIMIT + "\n"}})

    def test_nothing_runs_after_the_dialog(self):
        [dialog] = self.result.dialogs
        self.assertEqual(dialog.buttons, mac.REPAIR_BUTTONS)
        self.assertEqual(self.result.podman[-1], CONTAINER_START)
        self.assertNotIn(mac.REPAIRING_CONTAINER, self.result.notices)
        self.assertEqual(self.result.opens, [])
        self.assertEqual(self.result.exit, 1)


del Repair  # only its subclasses are scenarios

if __name__ == "__main__":
    mac.main()
