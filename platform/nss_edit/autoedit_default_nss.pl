#!/usr/bin/perl
# Adds, removes or tests an NSS module as a source of the passwd line of
# /etc/nsswitch.conf. The file is rewritten through a side file and a rename,
# keeping its mode and owner; comments and other lines stay as they are.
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
use IO::Handle;

my ($lib, $revert, $test) = ('', 0, 0);
my $conf = '/etc/nsswitch.conf';
sub fail { print STDERR "autoedit_default_nss: $_[0]\n"; exit 1; }

GetOptionsFromArray(\@ARGV, 'lib_name=s' => \$lib, 'do_revert' => \$revert,
                    'is_nss_active' => \$test, 'conf=s' => \$conf)
  or fail('invalid options');
fail('missing --lib_name') if $lib eq '' || $lib =~ /[\s:#]/;
fail('extra arguments') if @ARGV;

# A test that cannot read the file must not answer "not listed".
$SIG{__DIE__} = sub { print STDERR $_[0]; exit 3 } if $test;
sub unreadable { if ($test) { print STDERR "autoedit_default_nss: $_[0]\n"; exit 3; } fail($_[0]); }

my $real = realpath($conf);
unreadable("cannot resolve $conf") unless defined $real && -f $real;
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

my @st = stat($real) or fail("cannot stat $real: $!");
my ($out, $side) = eval { tempfile('.nsswitch.XXXXXX', DIR => dirname($real)) };
fail("cannot create a side file beside $real: $@") unless $out;
my $ok = chmod($st[2] & 07777, $side) && chown($st[4], $st[5], $side);
$ok &&= print {$out} @lines;
$ok &&= close($out);
$ok &&= rename($side, $real);
unless ($ok) {
  my $err = "$!";
  unlink($side);
  fail("cannot rewrite $real: $err");
}
exit 0;
