# Prints what mido reads from a MIDI file, with ticks scaled to 960 per
# quarter as a project holds them, one fact per line:
#   note <chunk> <channel> <pitch> <start> <length> <velocity>
#   tempo <tick> <microseconds>   meter <tick> <num> <den>
#   key <name>   program <chunk> <channel> <program>   bank <chunk> <channel> <value>
import sys
import mido

f = mido.MidiFile(sys.argv[1])
div = f.ticks_per_beat
def conv(t):
    return (t * 960 + div // 2) // div
for ci, track in enumerate(f.tracks):
    t = 0
    open_notes = {}
    for m in track:
        t += m.time
        tick = conv(t)
        if m.type == 'note_on' and m.velocity > 0:
            open_notes.setdefault((m.channel, m.note), []).append((tick, m.velocity))
        elif m.type == 'note_off' or (m.type == 'note_on' and m.velocity == 0):
            q = open_notes.get((m.channel, m.note))
            if q:
                start, vel = q.pop(0)
                print('note', ci, m.channel, m.note, start, max(1, tick - start), vel)
        elif m.type == 'set_tempo':
            print('tempo', tick, m.tempo)
        elif m.type == 'time_signature':
            print('meter', tick, m.numerator, m.denominator)
        elif m.type == 'key_signature':
            print('key', m.key)
        elif m.type == 'program_change':
            print('program', ci, m.channel, m.program)
        elif m.type == 'control_change' and m.control == 0:
            print('bank', ci, m.channel, m.value)
