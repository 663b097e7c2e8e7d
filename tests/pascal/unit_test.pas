{ SPDX-License-Identifier: MIT }
{ The Pascal unit on the built library: the catalogue and its counts, the
  buffer levels and rates of closed directions, a setup through the file
  device and the rate it settled on, and a handler that gets the lines.
    usage: unit_test FILE-DEVICE }
program unit_test;

{$mode objfpc}

uses alsaaudio, ctypes, SysUtils;

var
  failures: Integer = 0;
  lines: AnsiString = '';
  name: array[0..15] of Char;

procedure Check(condition: Boolean; const what: AnsiString);
begin
  if not condition then
  begin
    WriteLn(StdErr, 'FAIL: ', what);
    Inc(failures);
  end;
end;

procedure Collect(user: Pointer; level: cint; line: PChar); cdecl;
begin
  lines := lines + IntToStr(level) + ' ' + AnsiString(line);
end;

begin
  Check((sound_getPlaybackDeviceCount = 2) and (sound_getRecordDeviceCount = 2), 'device counts');
  sound_getPlaybackDeviceName(@name[0], 0);
  Check(AnsiString(PChar(@name[0])) = 'default', 'name 0');
  sound_getRecordDeviceName(@name[0], 5);
  Check(AnsiString(PChar(@name[0])) = 'plughw:0,0', 'name 5');
  Check((sound_getPlayBufferlen = 0) and (sound_getRecordBufferlen = 0), 'closed buffer levels');
  Check((sound_getPlaybackRate = 0) and (sound_getRecordRate = 0), 'closed rates');

  sound_setMessageHandler(@Collect, nil);
  Check(sound_initPlayback(PChar(ParamStr(1))) = 1, 'open');
  Check(sound_setupPlaybackDevice(44100, 16, 2) = 1, 'setup');
  Check(sound_getPlaybackRate = 44100, 'settled rate');
  Check(sound_getPlayBufferlen > 0, 'room in the buffer');
  sound_exitPlayback;
  Check(sound_initRecord('alsaaudio_no_such_pcm') = 0, 'unknown device');
  sound_setMessageHandler(nil, nil);
  Check(Pos('0 opening device ''' + ParamStr(1) + ''' for playback' + #10, lines) = 1,
        'the first line: ' + lines);
  Check(Pos('0 playback audio interface freed.' + #10, lines) > 0, 'the close''s line');
  Check(Pos('2 ALSA lib ', lines) > 0, 'ALSA''s own lines');
  Check(Pos('1 cannot open audio device ''alsaaudio_no_such_pcm'' for record', lines) > 0,
        'the failure line');
  if failures > 0 then
    Halt(1);
  WriteLn('ok: the Pascal unit');
end.
