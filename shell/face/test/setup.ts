// Every test file's set-up. A view that loads a room's chunk waits for the module to be read and
// compiled, which on a machine busy with the rest of the build takes longer than Testing Library's
// one-second default; waiting longer never lets a wrong view pass, it only stops a slow one failing.
import { configure } from "@testing-library/preact";

configure({ asyncUtilTimeout: 10_000 });
