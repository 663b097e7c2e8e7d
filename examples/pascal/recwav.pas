{ SPDX-License-Identifier: MIT }
{ Records SECONDS of 16-bit stereo sound at 48 kHz from an ALSA device into
  a WAV file.
    usage: recwav DEVICE SECONDS FILE.wav }
program recwav;

{$mode objfpc}

uses alsaaudio, SysUtils;

const
  Rate = 48000;
  Channels = 2;
  FrameBytes = 4;

procedure PutLong(var f: File; value: LongWord);
begin
  value := NtoLE(value);
  BlockWrite(f, value, 4);
end;

procedure PutWord(var f: File; value: Word);
begin
  value := NtoLE(value);
  BlockWrite(f, value, 2);
end;

var
  frames: LongInt;
  data: array of Byte;
  f: File;

begin
  if ParamCount <> 3 then
  begin
    WriteLn(StdErr, 'usage: recwav DEVICE SECONDS FILE.wav');
    Halt(2);
  end;
  frames := Round(StrToFloat(ParamStr(2)) * Rate);
  SetLength(data, frames * FrameBytes);
  if sound_initRecord(PChar(ParamStr(1))) = 0 then
    Halt(1);
  if (sound_setupRecordDevice(Rate, 16, Channels) = 0) or
     (sound_inputData(PByte(@data[0]), frames) = 0) then
  begin
    sound_exitRecord;
    Halt(1);
  end;
  sound_exitRecord;

  AssignFile(f, ParamStr(3));
  Rewrite(f, 1);
  BlockWrite(f, 'RIFF', 4);
  PutLong(f, 36 + Length(data));
  BlockWrite(f, 'WAVEfmt ', 8);
  PutLong(f, 16);
  PutWord(f, 1);
  PutWord(f, Channels);
  PutLong(f, Rate);
  PutLong(f, Rate * FrameBytes);
  PutWord(f, FrameBytes);
  PutWord(f, 16);
  BlockWrite(f, 'data', 4);
  PutLong(f, Length(data));
  BlockWrite(f, data[0], Length(data));
  CloseFile(f);
end.
