#!/usr/bin/perl
# Adds, removes or tests an NSS module as a source of the passwd line of
# /etc/nsswitch.conf. The file is rewritten through a side file that is synced,
# renamed over it and followed by a sync of the folder, keeping its mode and
# owner; comments and other lines stay as they are. Edits hold a lock on the
# folder, so a side file found there is left by a run that died and is removed.
#
#   --lib_name NAME                 add NAME after the existing sources
#   --lib_name NAME --do_revert     remove NAME
#   --lib_name NAME --is_nss_active exit 0 when NAME is listed, 1 when not
#   --conf PATH                     edit another file (tests)
#
# Exit status: 0 success, 1 error, 2 the file is empty; with --is_nss_active
# 0 listed, 1 not listed, 2 empty, 3 the file cannot be read (no answer).
use strict;
use warnings;
use Getopt::Long qw(GetOptionsFromArray);
use File::Temp qw(tempfile);
use File::Basename qw(dirname);
use Cwd qw(realpath);
use Fcntl qw(O_RDONLY O_DIRECTORY :flock);
use IO::Handle;
use POSIX qw(sigprocmask SIG_BLOCK SIG_SETMASK SIGHUP SIGINT SIGTERM);

my ($lib, $revert, $test) = ('', 0, 0);
my $conf = '/etc/nsswitch.conf';
my $side;  # the side file while it exists: removed on every way out
END { unlink($side) if defined $side; }
sub fail { print STDERR "autoedit_default_nss: $_[0]\n"; exit 1; }

GetOptionsFromArray(\@ARGV, 'lib_name=s' => \$lib, 'do_revert' => \$revert,
                    'is_nss_active' => \$test, 'conf=s' => \$conf)
  or fail('invalid options');
fail('missing --lib_name') if $lib eq '' || $lib =~ /[\s:#]/;
fail('extra arguments') if @ARGV;

# A test that cannot read the file must not answer "not listed".
$SIG{__DIE__} = sub { print STDERR $_[0]; exit 3 } if $test;
# An edit stopped by a signal removes its side file, then dies of that signal.
unless ($test) {
  for my $name (qw(HUP INT TERM)) {
    $SIG{$name} = sub { unlink($side) if defined $side; undef $side; $SIG{$name} = 'DEFAULT'; kill($name, $$); };
  }
}
sub unreadable { if ($test) { print STDERR "autoedit_default_nss: $_[0]\n"; exit 3; } fail($_[0]); }

my $real = realpath($conf);
unreadable("cannot resolve $conf") unless defined $real && -f $real;
my $folder = $test ? undef : lock_folder(dirname($real));
open(my $in, '<', $real) or unreadable("cannot read $real: $!");
my @lines = <$in>;
unreadable("cannot read $real: $!") if $in->error;
close($in) or unreadable("cannot read $real: $!");
exit 2 unless @lines;

# A passwd line: optional blanks, "passwd", optional blanks, ":".
sub is_passwd { return $_[0] =~ /^[ \t]*passwd[ \t]*:/; }
sub listed {
  my ($line) = @_;
  (my $sources = $line) =~ s/#.*//s;
  $sources =~ s/^[ \t]*passwd[ \t]*://;
  return scalar grep { $_ eq $lib } split /[ \t:\n]+/, $sources;
}

my @passwd = grep { is_passwd($lines[$_]) } 0 .. $#lines;
if ($test) {
  exit((grep { listed($lines[$_]) } @passwd) ? 0 : 1);
}
fail("no passwd line in $real") unless @passwd;

my $changed = 0;
for my $i (@passwd) {
  my $line = $lines[$i];
  my ($body, $comment) = $line =~ /^([^#\n]*)(#[^\n]*)?\n?$/ ? ($1, $2 // '') : ($line, '');
  my $eol = $line =~ /\n$/ ? "\n" : '';
  if ($revert) {
    next unless listed($line);
    my $q = quotemeta($lib);
    $body =~ s/[ \t]+$q(?=[ \t:]|$)//g;
    $body =~ s/(?<=:)$q(?=[ \t:]|$)[ \t]*//g;
    $body =~ s/[ \t]+$//;
  } else {
    next if listed($line);
    $body =~ s/[ \t]+$//;
    $body .= " $lib";
  }
  $lines[$i] = $body . ($comment ne '' ? " $comment" : '') . $eol;
  $changed = 1;
}
exit 0 unless $changed;

replace_file($real, $folder, @lines);
exit 0;

# Opens and locks the folder of the file. The handle also syncs the folder.
sub lock_folder {
  my ($dir) = @_;
  sysopen(my $dh, $dir, O_RDONLY | O_DIRECTORY) or fail("cannot open $dir: $!");
  flock($dh, LOCK_EX) or fail("cannot lock $dir: $!");
  # Killed runs leave side files; under the lock no live run has one.
  sweep_side_files($dir);
  return $dh;
}

sub sweep_side_files {
  my ($dir) = @_;
  opendir(my $entries, $dir) or return;
  for my $name (grep { /^\.nsswitch\.[A-Za-z0-9_]{6}\z/ } readdir $entries) {
    unlink("$dir/$name") if lstat("$dir/$name") && -f _;
  }
}

# Side file with the target's owner and mode, synced; renamed over the
# target; then the folder synced. Any failure removes the side file (END).
sub replace_file {
  my ($target, $dh, @content) = @_;
  my @st = stat($target) or fail("cannot stat $target: $!");
  # Signals wait while the side file is made, so that its name is known to
  # the handler that removes it.
  my ($out, $mask) = (undef, POSIX::SigSet->new);
  sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGHUP, SIGINT, SIGTERM), $mask);
  ($out, $side) = eval { tempfile('.nsswitch.XXXXXX', DIR => dirname($target)) };
  sigprocmask(SIG_SETMASK, $mask);
  fail("cannot create a side file beside $target: $@") unless $out;
  my $ok = chown($st[4], $st[5], $out) && chmod($st[2] & 07777, $out);
  $ok &&= print {$out} @content;
  $ok &&= $out->flush && $out->sync;
  $ok &&= close($out);
  $ok &&= rename($side, $target);
  fail("cannot rewrite $target: $!") unless $ok;
  undef $side;
  $dh->sync or fail("cannot sync the folder of $target: $!");
}
