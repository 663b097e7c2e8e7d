{ SPDX-License-Identifier: MIT }
{ Plays a one-second 440 Hz tone, 16-bit stereo at 48 kHz (or the rate the
  device settles on), on an ALSA device ("default" unless one is named).
    usage: tone [DEVICE] }
program tone;

{$mode objfpc}

uses alsaaudio;

const
  Asked = 48000;

var
  device: AnsiString = 'default';
  samples: array of SmallInt;
  rate, i: LongInt;

begin
  if ParamCount >= 1 then
    device := ParamStr(1);
  if sound_initPlayback(PChar(device)) = 0 then
    Halt(1);
  if sound_setupPlaybackDevice(Asked, 16, 2) = 0 then
  begin
    sound_exitPlayback;
    Halt(1);
  end;
  { The device may settle on another rate: the tone is made for that one. }
  rate := sound_getPlaybackRate;
  SetLength(samples, rate * 2);
  for i := 0 to rate - 1 do
  begin
    samples[2 * i] := Round(8000 * Sin(2 * Pi * 440 * i / rate));
    samples[2 * i + 1] := samples[2 * i];
  end;
  if (sound_outputData(PByte(@samples[0]), rate) = 0) or (sound_drainPlayback = 0) then
  begin
    sound_exitPlayback;
    Halt(1);
  end;
  sound_exitPlayback;
end.
