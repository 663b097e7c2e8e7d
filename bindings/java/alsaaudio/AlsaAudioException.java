// SPDX-License-Identifier: MIT
package alsaaudio;

import java.io.IOException;

/** A failed open, setup, transfer or drain, with the library's failure line(s) as its message. */
public class AlsaAudioException extends IOException {
    private static final long serialVersionUID = 1L;

    public AlsaAudioException(String message) {
        super(message);
    }
}
